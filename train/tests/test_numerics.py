"""The engine's number formats as the twin computes them."""

from __future__ import annotations

import unittest

import torch

import support  # noqa: F401  (puts the toolkit on the path)
from brisel_train import quantize as q
from brisel_train.numerics import kron_map, sinkhorn
from brisel_train.weights import half_ties_away


class FormatTest(unittest.TestCase):
    def test_fwht_is_the_scaled_hadamard_matrix(self) -> None:
        i = torch.arange(128)
        parity = torch.tensor([bin(v).count("1") & 1 for v in range(128)])
        hadamard = 1.0 - 2.0 * parity[(i.unsqueeze(1) & i.unsqueeze(0))].float()
        x = torch.randn(3, 128)
        torch.testing.assert_close(q.fwht128(x), x @ hadamard.t() / 128 ** 0.5, atol=1e-5, rtol=0)
        torch.testing.assert_close(q.fwht128(q.fwht128(x)), x, atol=1e-5, rtol=0)

    def test_int8_rounds_half_away_from_zero(self) -> None:
        values, scale = q.quantise_int8(torch.tensor([127.0, -127.0, 0.5, -0.5]))
        self.assertEqual(values.tolist(), [127.0, -127.0, 1.0, -1.0])
        self.assertEqual(float(scale), 1.0)
        values, scale = q.quantise_int8(torch.zeros(4))
        self.assertEqual((values.tolist(), float(scale)), ([0.0] * 4, 1.0))

    def test_half_ties_go_away_from_zero(self) -> None:
        # 1 + 2^-11 lies halfway between 1 and the next binary16 value; nearest-even keeps 1.
        tie = torch.tensor([1.0 + 2.0 ** -11, -(1.0 + 2.0 ** -11), 1.0 + 2.0 ** -12])
        self.assertEqual(half_ties_away(tie).tolist(), [1.0 + 2.0 ** -10, -(1.0 + 2.0 ** -10), 1.0])

    def test_sinkhorn_and_kronecker(self) -> None:
        torch.testing.assert_close(sinkhorn(torch.zeros(3, 3)), torch.full((3, 3), 1 / 3))
        x = torch.randn(5, 32)
        torch.testing.assert_close(kron_map(x, torch.eye(4), torch.eye(8)), x)
        a, b = torch.randn(4, 4), torch.randn(8, 8)
        expected = (a.t() @ x.reshape(5, 4, 8) @ b).reshape(5, 32)
        torch.testing.assert_close(kron_map(x, a, b), expected, atol=1e-5, rtol=1e-5)


class QuantiserTest(unittest.TestCase):
    def test_every_width_reconstructs_within_its_error(self) -> None:
        # Relative errors of Gaussian rows the writer reaches (4-bit 0.09 ... binary 0.60).
        limits = {4: 0.11, 3: 0.2, 2: 0.36, 5: 0.46, 1: 0.62}
        w = torch.randn(64, 200, generator=torch.Generator().manual_seed(3))
        for width, limit in limits.items():
            with self.subTest(width=width):
                codes = q.quantiser(width).quantise(w)
                back = q.dequantised_rows(codes, width, 200)
                self.assertLess(float((back - w).norm() / w.norm()), limit)
                self.assertTrue(set(codes.codes.unique().tolist()) <= set(q.candidate_codes(width)))

    def test_zero_group_gets_scale_zero(self) -> None:
        codes = q.quantiser(4).quantise(torch.zeros(2, 128))
        self.assertEqual(codes.scale_bits.tolist(), [[0], [0]])


if __name__ == "__main__":
    unittest.main()
