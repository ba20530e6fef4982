"""The engine's number formats in torch: the writer's group quantiser, the int8 activation
rule, binary16 rounding, and straight-through versions of each for quantisation-aware training.

Every function mirrors the float32 arithmetic of the C++ writer and kernels step for step
(butterfly order, float32 scale rounding, round-half-away-from-zero), so that a weight
quantised here gets the same codes and binary16 scale as the one `brisel pack` writes.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import torch

GROUP = 128
_SQRT_GROUP = 11.313708498984761  # sqrt(128)
_INV_SQRT_GROUP = torch.tensor(1.0, dtype=torch.float32) / torch.tensor(_SQRT_GROUP, dtype=torch.float32)
_INV_127 = torch.tensor(1.0, dtype=torch.float32) / torch.tensor(127.0, dtype=torch.float32)
_LARGEST_FINITE_HALF = 0x7BFF

# Lloyd-Max levels of N(0, 1), positive halves, as the writer's default codebook holds them.
_LLOYD_MAX = {
    2: [0.4527800, 1.5104176],
    3: [0.2450942, 0.7560053, 1.3439093, 2.1519457],
    4: [0.1283950, 0.3880483, 0.6567591, 0.9423405, 1.2562312, 1.6180464, 2.0690172, 2.7325896],
}

# Quantiser search: the max-based scale, a grid of 8 scales around ||y||, two least-squares
# polish rounds, then the binary16 scale and its two neighbours.
_GRID = [0.70 + 0.07 * i for i in range(8)]
_POLISH_ROUNDS = 2


def _f32(x: float) -> float:
    return float(torch.tensor(x, dtype=torch.float32))


def _div32(a: float, b: float) -> float:
    """a / b with both operands and the quotient in float32, as the C++ constants are made."""
    return float(torch.tensor(a, dtype=torch.float32) / torch.tensor(b, dtype=torch.float32))


TERNARY_LEVEL = _div32(1.2240064, _SQRT_GROUP)
BINARY_LEVEL = _div32(0.7978845, _SQRT_GROUP)


def code_levels(width: int) -> list[float]:
    """Level of each raw code (float32 values), as the reader's code tables hold them."""
    if width == 1:
        return [-BINARY_LEVEL, BINARY_LEVEL]
    if width == 5:  # codes 0 -> 0, 1 -> +t, 2 unused (0), 3 -> -t
        return [0.0, TERNARY_LEVEL, 0.0, -TERNARY_LEVEL]
    half = [_div32(v, _SQRT_GROUP) for v in _LLOYD_MAX[4 if width == 0 else width]]
    return [-v for v in reversed(half)] + half


def candidate_codes(width: int) -> list[int]:
    """The codes a quantiser may choose (ternary never writes its unused code 2)."""
    if width == 5:
        return [0, 1, 3]
    return list(range(len(code_levels(width))))


def int8_levels(width: int) -> tuple[list[int], float]:
    """The kernels' 8-bit form of a width's levels and its level scale."""
    if width == 5:
        return [0, 127, 0, -127], _div32(TERNARY_LEVEL, 127.0)
    if width == 1:
        return [-127, 127], _div32(BINARY_LEVEL, 127.0)
    levels = torch.tensor(code_levels(width), dtype=torch.float32)
    largest = levels.abs().max()
    scale = largest / 127.0 if largest > 0 else torch.tensor(1.0)
    inverse = torch.tensor(1.0, dtype=torch.float32) / scale
    return [int(v) for v in round_away(levels * inverse).tolist()], float(scale)


def _sequential_sum(x: torch.Tensor) -> torch.Tensor:
    """Row sums added left to right in the tensor's own precision, as the writer's loops add
    them (torch's reductions reorder, and its cumsum accumulates float32 in double)."""
    return torch.from_numpy(np.add.accumulate(x.numpy(), axis=1)[:, -1].copy())


def round_away(x: torch.Tensor) -> torch.Tensor:
    """Round half away from zero (lroundf), not torch's half-to-even."""
    return torch.sign(x) * torch.floor(x.abs() + 0.5)


def fwht128(x: torch.Tensor) -> torch.Tensor:
    """Orthonormal Walsh-Hadamard transform over the last dimension (128), with the writer's
    butterfly order and float32 rounding: strides 1, 2, ..., 64, then times 1/sqrt(128)."""
    shape = x.shape
    v = x.reshape(-1, GROUP)
    stride = 1
    while stride < GROUP:
        v = v.reshape(-1, GROUP // (2 * stride), 2, stride)
        a, b = v[:, :, 0, :], v[:, :, 1, :]
        v = torch.stack((a + b, a - b), dim=2)
        stride *= 2
    return (v.reshape(-1, GROUP) * _INV_SQRT_GROUP).reshape(shape)


def to_groups(w: torch.Tensor) -> torch.Tensor:
    """[rows, cols] -> [rows, groups, 128], the last group zero-padded."""
    rows, cols = w.shape
    groups = -(-cols // GROUP)
    if groups * GROUP != cols:
        w = torch.nn.functional.pad(w, (0, groups * GROUP - cols))
    return w.reshape(rows, groups, GROUP)


def half_bits(x: torch.Tensor) -> torch.Tensor:
    """binary16 bit patterns (as int32) of float32 values, nearest even."""
    return x.to(torch.float16).view(torch.int16).to(torch.int32) & 0xFFFF


def half_from_bits(bits: torch.Tensor) -> torch.Tensor:
    b = bits.to(torch.int32)
    b = torch.where(b >= 0x8000, b - 0x10000, b)
    return b.to(torch.int16).view(torch.float16).to(torch.float32)


@dataclass
class QuantisedGroups:
    codes: torch.Tensor  # [rows, groups, 128] raw codes (int64)
    scale_bits: torch.Tensor  # [rows, groups] binary16 patterns


class GroupQuantiser:
    """The writer's quantiser for one code width, over many rotated groups at once."""

    def __init__(self, width: int):
        if width not in range(6):
            raise ValueError(f"code width {width} is not 0 to 5")
        self.width = width
        by_code = code_levels(width)
        codes = sorted(candidate_codes(width), key=lambda c: by_code[c])  # stable by level
        self.sorted_codes = torch.tensor(codes, dtype=torch.int64)
        self.sorted_levels = torch.tensor([by_code[c] for c in codes], dtype=torch.float32)
        mids = [
            _f32(0.5 * float(self.sorted_levels[i] + self.sorted_levels[i + 1]))
            for i in range(len(codes) - 1)
        ]
        self.thresholds = torch.tensor(mids, dtype=torch.float32)
        self.largest_magnitude = float(self.sorted_levels.abs().max())

    def _assign(self, y: torch.Tensor, scale: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """Nearest-level indices (sorted order) at float32 scales [G] and the squared error."""
        s = scale.to(torch.float32).unsqueeze(1)
        inverse = torch.ones_like(s) / s
        v = y * inverse
        index = torch.searchsorted(self.thresholds, v.contiguous(), right=False)
        e = y - s * self.sorted_levels[index]
        # The writer sums the squared errors in float32, left to right.
        return index, _sequential_sum(e * e).double()

    def _least_squares(self, y: torch.Tensor, index: torch.Tensor, fallback: torch.Tensor) -> torch.Tensor:
        level = self.sorted_levels[index].double()
        dot = _sequential_sum(y.double() * level)
        norm = _sequential_sum(level * level)
        ok = (norm > 0) & (dot > 0)
        return torch.where(ok, dot / torch.where(ok, norm, torch.ones_like(norm)), fallback)

    @torch.no_grad()
    def quantise_rotated(self, y: torch.Tensor) -> QuantisedGroups:
        """Codes and binary16 scales of rotated groups y [G, 128] (float32)."""
        y = y.to(torch.float32)
        g = y.shape[0]
        sum_squares = _sequential_sum(y.double() * y.double())
        largest = y.abs().amax(dim=1)
        live = (sum_squares > 0) & (self.largest_magnitude > 0)
        best_scale = torch.zeros(g, dtype=torch.float64)
        best_error = sum_squares.clone()

        def consider(s: torch.Tensor) -> torch.Tensor:
            nonlocal best_scale, best_error
            safe = torch.where(live, s, torch.ones_like(s))
            index, error = self._assign(y, safe.to(torch.float32))
            better = live & (error < best_error)
            best_error = torch.where(better, error, best_error)
            best_scale = torch.where(better, s, best_scale)
            return index

        base = torch.sqrt(sum_squares)
        consider(largest.double() / self.largest_magnitude)
        for factor in _GRID:
            consider(base * factor)
        s = best_scale
        index, _ = self._assign(y, torch.where(live, s, torch.ones_like(s)).to(torch.float32))
        for _ in range(_POLISH_ROUNDS):
            s = self._least_squares(y, index, s)
            index = consider(s)

        # Only scales binary16 can hold count: the rounded best scale and its neighbours.
        best_error = sum_squares.clone()
        best_bits = torch.zeros(g, dtype=torch.int32)
        best_index = torch.zeros_like(y, dtype=torch.int64)
        centre = torch.clamp(half_bits(best_scale.to(torch.float32)), max=_LARGEST_FINITE_HALF)
        for delta in (-1, 0, 1):
            bits = centre + delta
            usable = live & (bits > 0) & (bits <= _LARGEST_FINITE_HALF)
            scale = half_from_bits(torch.where(usable, bits, torch.full_like(bits, 0x3C00)))
            index, error = self._assign(y, scale)
            better = usable & (error < best_error)
            best_error = torch.where(better, error, best_error)
            best_bits = torch.where(better, bits, best_bits)
            best_index = torch.where(better.unsqueeze(1), index, best_index)
        # Scale 0: every code reconstructs to 0; the level nearest 0 keeps the stream tidy.
        nearest = int(torch.argmin(self.sorted_levels.abs()))
        best_index = torch.where((best_bits == 0).unsqueeze(1), torch.full_like(best_index, nearest), best_index)
        return QuantisedGroups(self.sorted_codes[best_index], best_bits)

    @torch.no_grad()
    def quantise(self, w: torch.Tensor) -> QuantisedGroups:
        """Codes and scales of a true-domain [rows, cols] matrix, as the writer stores it."""
        groups = to_groups(w.detach().to(torch.float32))
        rows, n = groups.shape[0], groups.shape[1]
        q = self.quantise_rotated(fwht128(groups).reshape(-1, GROUP))
        return QuantisedGroups(q.codes.reshape(rows, n, GROUP), q.scale_bits.reshape(rows, n))


_QUANTISERS: dict[int, GroupQuantiser] = {}


def quantiser(width: int) -> GroupQuantiser:
    if width not in _QUANTISERS:
        _QUANTISERS[width] = GroupQuantiser(width)
    return _QUANTISERS[width]


def rotated_kernel_weights(q: QuantisedGroups, width: int) -> torch.Tensor:
    """What the integer kernels multiply with, in the rotated domain: 8-bit level times the
    level scale times the group scale, [rows, groups * 128]."""
    levels, level_scale = int8_levels(width)
    table = torch.tensor(levels, dtype=torch.float32) * torch.tensor(level_scale, dtype=torch.float32)
    w = table[q.codes] * half_from_bits(q.scale_bits).unsqueeze(2)
    return w.reshape(w.shape[0], -1)


def dequantised_rows(q: QuantisedGroups, width: int, cols: int) -> torch.Tensor:
    """The reader's row dequantisation (float levels times scale, transformed back), [rows, cols]."""
    table = torch.tensor(code_levels(width), dtype=torch.float32)
    rotated = table[q.codes] * half_from_bits(q.scale_bits).unsqueeze(2)
    return fwht128(rotated).reshape(rotated.shape[0], -1)[:, :cols]


def quantise_int8(x: torch.Tensor, dim: int = -1) -> tuple[torch.Tensor, torch.Tensor]:
    """The engine's float32-to-int8 rule along `dim`: scale max|x| / 127 (1 for all zeros),
    values rounded half away from zero. Gives (int8 values as float, scale)."""
    m = x.abs().amax(dim=dim, keepdim=True)
    scale = torch.where(m > 0, m * _INV_127, torch.ones_like(m))
    inverse = torch.ones_like(scale) / scale
    return round_away(x * inverse), scale


def fake_int8(x: torch.Tensor, dim: int = -1) -> torch.Tensor:
    """int8 round trip with a straight-through gradient."""
    q, scale = quantise_int8(x.detach(), dim)
    return x + (q * scale - x).detach()


def fake_half(x: torch.Tensor) -> torch.Tensor:
    """binary16 round trip (nearest even) with a straight-through gradient."""
    return x + (x.detach().to(torch.float16).to(torch.float32) - x).detach()


def rotate_activations(x: torch.Tensor) -> torch.Tensor:
    """Rotate the last dimension in 128-blocks (zero-padded), as activations are prepared."""
    n = x.shape[-1]
    blocks = -(-n // GROUP)
    if blocks * GROUP != n:
        x = torch.nn.functional.pad(x, (0, blocks * GROUP - n))
    return fwht128(x.reshape(*x.shape[:-1], blocks, GROUP)).reshape(*x.shape[:-1], blocks * GROUP)


def prepared_activations(x: torch.Tensor) -> torch.Tensor:
    """Rotated, 8-bit activations per 128-block (straight-through), as the kernels see them."""
    r = rotate_activations(x)
    blocks = r.reshape(*r.shape[:-1], -1, GROUP)
    return fake_int8(blocks, dim=-1).reshape(r.shape)


def straight_through(w: torch.Tensor, quantised_value: torch.Tensor) -> torch.Tensor:
    return w + (quantised_value - w).detach()

