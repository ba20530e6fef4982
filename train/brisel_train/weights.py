"""The weights as the engine will use them: plain floats for float training, or passed through
the writer's quantiser, the kernels' 8-bit levels and binary16 (with straight-through
gradients) for quantisation-aware training."""

from __future__ import annotations

import torch

from . import quantize as q


class EffectiveWeights:
    """Per forward pass: quantised forms are made once per weight and reused by every layer."""

    def __init__(self, quantised: bool):
        self.quantised = quantised
        self._kernel: dict[int, torch.Tensor] = {}
        self._rows: dict[int, torch.Tensor] = {}  # dequantised rows (embedding lookups)
        self._int8_rows: dict[int, torch.Tensor] = {}  # 8-bit rows (stream projections)
        self._codes: dict[int, q.QuantisedGroups] = {}  # the writer's codes, made once a pass

    def codes(self, w: torch.Tensor, width: int) -> q.QuantisedGroups:
        if id(w) not in self._codes:
            self._codes[id(w)] = q.quantiser(width).quantise(w)
        return self._codes[id(w)]

    def half(self, t: torch.Tensor) -> torch.Tensor:
        """A binary16 tensor of the file (norm gains, mixer vectors, stream tables, heads)."""
        return q.fake_half(t) if self.quantised else t

    def linear(self, x: torch.Tensor, w: torch.Tensor, width: int) -> torch.Tensor:
        """x @ w^T as the engine's kernels compute it for a quantised [out, in] matrix: the
        activations rotated and made 8-bit per 128-block, the weights as 8-bit levels times
        scales in the rotated domain."""
        return self.linear_many(x, [(w, width)])[0]

    def linear_many(self, x: torch.Tensor, mats: list[tuple[torch.Tensor, int]]) -> list[torch.Tensor]:
        """Several matrices over the same input as one product (the engine, too, prepares
        the input once for them)."""
        sizes = [m.shape[0] for m, _ in mats]
        if not self.quantised:
            weights = mats[0][0] if len(mats) == 1 else torch.cat([m for m, _ in mats])
            return list(torch.matmul(x, weights.t()).split(sizes, dim=-1))
        for m, width in mats:
            if id(m) not in self._kernel:
                codes = self.codes(m, width)
                target = q.rotated_kernel_weights(codes, width)
                self._kernel[id(m)] = q.straight_through(q.rotate_activations(m), target)
        weights = torch.cat([self._kernel[id(m)] for m, _ in mats])
        return list(torch.matmul(q.prepared_activations(x), weights.t()).split(sizes, dim=-1))

    def rows(self, w: torch.Tensor, width: int) -> torch.Tensor:
        """The reader's dequantised rows of a quantised matrix (embedding lookups)."""
        if not self.quantised:
            return w
        key = id(w)
        if key not in self._rows:
            codes = self.codes(w, width)
            self._rows[key] = q.straight_through(w, q.dequantised_rows(codes, width, w.shape[1]))
        return self._rows[key]

    def int8_rows(self, w: torch.Tensor, width: int) -> torch.Tensor:
        """The stream projections: dequantised rows requantised to 8 bits with one scale per
        row (value / scale, rounded half away from zero)."""
        if not self.quantised:
            return w
        key = id(w)
        if key not in self._int8_rows:
            codes = self.codes(w, width)
            deq = q.dequantised_rows(codes, width, w.shape[1])
            m = deq.abs().amax(dim=1, keepdim=True)
            scale = torch.where(m > 0, m / 127.0, torch.ones_like(m))
            self._int8_rows[key] = q.straight_through(w, q.round_away(deq / scale) * scale)
        return self._int8_rows[key]

    def head_matrix(self, w: torch.Tensor, width: int | None) -> torch.Tensor:
        """A probe-head matrix: half, or quantised and then held as binary16 (ties away)."""
        if not self.quantised:
            return w
        if width is None:
            return q.fake_half(w)
        flat = w.reshape(-1, w.shape[-1])
        codes = q.quantiser(width).quantise(flat)
        deq = q.dequantised_rows(codes, width, flat.shape[1])
        return q.straight_through(w, half_ties_away(deq).reshape(w.shape))

    def int8(self, x: torch.Tensor, dim: int = -1) -> torch.Tensor:
        return q.fake_int8(x, dim) if self.quantised else x


def half_ties_away(x: torch.Tensor) -> torch.Tensor:
    """float32 to binary16 rounding ties away from zero (the probe-head copies), as float32."""
    rne = x.to(torch.float16)
    # A tie lies exactly halfway between two halves; RNE sent it to the even one. Move ties
    # whose RNE result is nearer zero one step away from zero.
    back = rne.to(torch.float32)
    bits = rne.view(torch.int16).to(torch.int32)
    away = (bits + 1).to(torch.int16).view(torch.float16).to(torch.float32)
    tie = (x - back).abs() == (away - x).abs()
    moved_toward_zero = back.abs() < x.abs()
    return torch.where(tie & moved_toward_zero & torch.isfinite(away), away, back)
