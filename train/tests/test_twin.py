"""The twin's network: incremental decoding, padding, refused options, quantisation-aware mode."""

from __future__ import annotations

import unittest

import torch

from support import SMALL, small_model
from brisel_train import ConfigError, KvCache, config_from_dict
from brisel_train.trainer import TrainSettings, make_optimiser


class TwinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        torch.manual_seed(0)
        cls.model = small_model()
        cls.ids = torch.randint(1, 8000, (2, 37))
        # A convolution over positions whose every delay counts.
        cls.convolving = small_model(qkv_conv_taps=3)
        with torch.no_grad():
            for name, p in cls.convolving.named_parameters():
                if name.endswith("conv_taps"):
                    p.copy_(torch.randn(p.shape) * 0.5)

    def test_cached_increments_equal_the_full_pass(self) -> None:
        # In quantised mode the convolved rows, summed in another order by a shorter product,
        # can flip an 8-bit code; that mode trains on whole sequences and needs no cache.
        for model, modes in ((self.model, (False, True)), (self.convolving, (False,))):
            for quantised in modes:
                with self.subTest(taps=model.config.qkv_conv_taps, quantised=quantised):
                    model.quantised = quantised
                    full = model(self.ids).logits
                    cache = KvCache()
                    parts = [model(self.ids[:, a:b], cache=cache).logits for a, b in ((0, 20), (20, 21), (21, 37))]
                    model.quantised = False
                    torch.testing.assert_close(torch.cat(parts, dim=1), full, atol=1e-4, rtol=1e-4)

    def test_padding_on_either_side_changes_nothing(self) -> None:
        pad = torch.zeros(2, 5, dtype=torch.long)
        real = torch.ones(2, 37, dtype=torch.bool)
        none = torch.zeros(2, 5, dtype=torch.bool)
        for model in (self.model, self.convolving):
            with self.subTest(taps=model.config.qkv_conv_taps):
                full = model(self.ids).logits
                left = model(torch.cat((pad, self.ids), 1), mask=torch.cat((none, real), 1)).logits[:, 5:]
                right = model(torch.cat((self.ids, pad), 1), mask=torch.cat((real, none), 1)).logits[:, :37]
                torch.testing.assert_close(left, full, atol=1e-5, rtol=1e-5)
                torch.testing.assert_close(right, full, atol=1e-5, rtol=1e-5)

    def test_probe_heads_pool_only_what_they_may_see(self) -> None:
        out = self.model(self.ids, keep_hidden=True)
        ends = torch.tensor([[10, 36], [36, 36]])
        short = self.model(self.ids[:, :11], keep_hidden=True)
        for name, width in (("embedding", 32), ("score", 1), ("three_way", 3)):
            with self.subTest(head=name):
                y = self.model.probe(name, self.ids, out, ends)
                self.assertEqual(tuple(y.shape), (2, 2, width))
                # What follows position 10 cannot move the pooled state at position 10.
                alone = self.model.probe(name, self.ids[:, :11], short, torch.tensor([[10], [10]]))
                torch.testing.assert_close(y[0, 0], alone[0, 0], atol=1e-5, rtol=1e-5)

    def test_quantised_mode_trains_every_weight(self) -> None:
        model = small_model(seed=2)
        with torch.no_grad():  # the mixer gate starts switched off, which hides its scores
            for layer in model.layers:
                layer.mixer_gate_directions.normal_(0.0, 0.1)
        model.quantised = True
        out = model(self.ids, keep_hidden=True)
        loss = out.logits.logsumexp(-1).mean()
        for name in model.heads:
            loss = loss + model.probe(name, self.ids, out, torch.tensor([[36], [36]])).sum()
        loss.backward()
        silent = [n for n, p in model.named_parameters() if p.grad is None or not bool(p.grad.abs().sum() > 0)]
        # Thresholds are read by the engine, not by the network.
        self.assertEqual(silent, ["heads.three_way.slots.6"])

    def test_chunked_loss_is_the_weighted_cross_entropy(self) -> None:
        out = self.model(self.ids[:, :-1])
        targets = self.ids[:, 1:]
        weights = (torch.arange(36) % 3 == 0).float().expand(2, 36) * 2.0
        losses = torch.nn.functional.cross_entropy(out.logits.reshape(-1, 8000), targets.reshape(-1), reduction="none")
        expected = (losses * weights.reshape(-1)).sum() / weights.sum()
        got = self.model.next_token_loss(out, targets, weights, chunk_rows=5)
        torch.testing.assert_close(got, expected, atol=1e-5, rtol=1e-5)

    def test_only_matrices_are_decayed(self) -> None:
        # Decay on the convolution taps would pull delay 0, the pass-through, towards zero.
        optimiser = make_optimiser(self.convolving, TrainSettings())
        decayed = {id(p) for g in optimiser.param_groups if g["weight_decay"] > 0 for p in g["params"]}
        for name, p in self.convolving.named_parameters():
            with self.subTest(name=name):
                self.assertEqual(id(p) in decayed, p.dim() >= 2 and not name.endswith("conv_taps"))

    def test_unsupported_options_are_refused_by_name(self) -> None:
        cases = [
            ({"window": 64}, "window"),
            ({"qkv_conv_taps": 9}, "qkv_conv_taps"),
            ({"memory_modules": 1}, "memory_modules"),
            ({"kv_code_bits": 4}, "kv_code_bits"),
            ({"base": "tiny"}, "base"),
            ({"d_model": 48}, "d_model"),
            ({"heads": ["other"]}, "heads"),
            ({"code_widths": {"mixer_norm": 2}}, "code_widths"),
            ({"bogus": 1}, "bogus"),
        ]
        for change, word in cases:
            with self.subTest(change=change):
                with self.assertRaisesRegex(ConfigError, word):
                    config_from_dict({**SMALL, **change})

    def test_sequences_past_the_engine_cache_are_refused(self) -> None:
        model = small_model(max_positions=200)
        with self.assertRaisesRegex(ValueError, "positions exceed"):
            model(torch.ones(1, 201, dtype=torch.long))


if __name__ == "__main__":
    unittest.main()
