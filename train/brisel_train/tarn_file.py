"""A minimal reader of .tarn tables, enough to compare what `brisel pack` wrote with the
twin's own quantisation (tests and diagnostics; the engine is the real reader)."""

from __future__ import annotations

import struct
from dataclasses import dataclass

import torch

from .quantize import QuantisedGroups

_TABLE = 308
_ENTRY = 44
_BYTES_PER_GROUP = {0: 64, 1: 16, 2: 32, 3: 48, 4: 64, 5: 32}


@dataclass
class TarnTensor:
    kind: int  # 1 half, 2 word, 3 quantised matrix, 4 blob
    dims: tuple[int, ...]
    data: bytes
    code_width: int


def read_tensors(image: bytes) -> list[TarnTensor]:
    (count,) = struct.unpack_from("<I", image, 4)
    if _TABLE + count * _ENTRY > len(image):
        raise ValueError(f"a table of {count} tensors runs past the image")
    out = []
    for i in range(count):
        at = _TABLE + i * _ENTRY
        kind, ndim = image[at], image[at + 1]
        dims = struct.unpack_from("<4I", image, at + 4)[:ndim]
        offset, size = struct.unpack_from("<QQ", image, at + 20)
        (width,) = struct.unpack_from("<I", image, at + 40)
        if offset + size > len(image):
            raise ValueError(f"tensor {i} runs past the image")
        out.append(TarnTensor(kind, tuple(dims), image[offset:offset + size], width))
    return out


def pack_codes(q: QuantisedGroups, width: int) -> bytes:
    """Kind-3 bytes (all codes, then binary16 scales) of quantised groups, in the file's
    packing: bits from the least significant end, 3-bit codes as one continuous stream."""
    bits = 2 if width == 5 else 4 if width == 0 else width
    codes = q.codes.reshape(-1, 128).to(torch.int64)
    shifts = torch.arange(bits)
    stream = ((codes.unsqueeze(-1) >> shifts) & 1).reshape(codes.shape[0], -1)  # bit j*bits+b
    weights = (1 << torch.arange(8)).to(torch.int64)
    packed = (stream.reshape(codes.shape[0], -1, 8) * weights).sum(dim=-1).to(torch.uint8)
    assert packed.shape[1] == _BYTES_PER_GROUP[width]
    scales = q.scale_bits.reshape(-1).to(torch.int64)
    scale_bytes = torch.stack((scales & 0xFF, scales >> 8), dim=-1).to(torch.uint8)
    return packed.numpy().tobytes() + scale_bytes.numpy().tobytes()
