"""Checkpoints: the twin's starting weights, and the safetensors files `brisel pack` reads
(names as the pack command expects them, float32, little-endian)."""

from __future__ import annotations

import json
import math
import os
import struct
from pathlib import Path

import numpy as np
import torch

from .model import TwinModel

_MAX_HEADER = 100 << 20


def checkpoint_name(key: str) -> str:
    """The pack name of a state_dict key (the model's names are the pack names, except the
    mixer index buffers and the head slots)."""
    if key.startswith("mixer_index_"):
        return "mixer_index." + key[len("mixer_index_"):]
    if key.startswith("heads.") and ".slots." in key:
        return key.replace(".slots.", ".")
    return key


def state_key(name: str) -> str:
    if name.startswith("mixer_index."):
        return "mixer_index_" + name[len("mixer_index."):]
    if name.startswith("heads."):
        head, slot = name[len("heads."):].split(".", 1)
        return f"heads.{head}.slots.{slot}"
    return name


def init_weights(model: TwinModel, seed: int) -> None:
    """A starting point that trains stably: unit-scale projections, norm gains 0 (x1),
    near-identity stream remix, orthogonal Kronecker factors, the mixer's gate output at 0,
    convolution taps that pass each row through."""
    c = model.config
    g = torch.Generator().manual_seed(seed)

    def normal(t: torch.Tensor, std: float) -> None:
        t.copy_(torch.randn(t.shape, generator=g) * std)

    def orthogonal(t: torch.Tensor) -> None:
        qm, r = torch.linalg.qr(torch.randn(t.shape, generator=g, dtype=torch.float64))
        t.copy_((qm * torch.sign(torch.diagonal(r))).to(torch.float32))

    with torch.no_grad():
        for p in model.parameters():
            p.zero_()
        normal(model.token_embedding, 1.0 / math.sqrt(c.d_model))
        for layer in model.layers:
            for name in ("query_projection", "key_projection", "value_projection", "output_gate_projection"):
                normal(getattr(layer, name), 1.0 / math.sqrt(c.d_model))
            normal(layer.output_projection, 1.0 / math.sqrt(layer.output_projection.shape[1]))
            if c.qkv_conv_taps:  # delay 0 passes the row through: the convolution starts as none
                for name in ("query_conv_taps", "key_conv_taps", "value_conv_taps"):
                    getattr(layer, name)[0].fill_(1.0)
            for name in ("mixer_input_scale", "mixer_act_scale", "mixer_mid_scale", "mixer_output_scale"):
                getattr(layer, name).fill_(1.0)
            for t in list(layer.kronecker_a) + list(layer.kronecker_b):
                orthogonal(t)
            normal(layer.mixer_gate_scores, 1.0 / math.sqrt(c.d_model))
        for name in ("stream_alpha_pre", "stream_alpha_post", "stream_alpha_res"):
            getattr(model, name).fill_(0.01)
        off_diagonal = 1.0 - torch.eye(c.n_streams)
        model.stream_bias_res.copy_((-4.0 * off_diagonal).expand_as(model.stream_bias_res))
        for name in ("stream_projection_pre", "stream_projection_post", "stream_projection_res"):
            normal(getattr(model, name), 1.0 / math.sqrt(c.d_model * c.n_streams))
        for buffer in (model.mixer_index_0, model.mixer_index_1):
            buffer.copy_(torch.randperm(c.mixer_width, generator=g))
        for head in model.heads.values():
            s = head.slots
            normal(s[0], 1.0)
            s[1].fill_(1.0)
            normal(s[2], 1.0)
            normal(s[4], 1.0 / math.sqrt(s[4].shape[1]))
            if len(s) > 6:
                # Outputs are (call, empty list, answer): an empty list needs p1 >= 0.5 and a
                # lead of 0.25 over a call; an answer needs p2 >= 0.5.
                s[6].copy_(torch.tensor([0.5, 0.25, 0.5]))


def write_safetensors(tensors: dict[str, torch.Tensor], path: str | Path) -> None:
    """Tensors as float32 safetensors, written to a temporary name and renamed."""
    header: dict[str, object] = {}
    offset = 0
    for name, t in tensors.items():
        size = t.numel() * 4
        header[name] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    path = Path(path)
    temporary = path.with_name(f"{path.name}.tmp-{os.getpid()}")
    with open(temporary, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for t in tensors.values():
            f.write(t.detach().to(torch.float32).contiguous().numpy().astype("<f4").tobytes())
    os.replace(temporary, path)


def read_safetensors(path: str | Path) -> dict[str, torch.Tensor]:
    """Float32 tensors of a safetensors file; a malformed file raises ValueError."""
    data = Path(path).read_bytes()
    if len(data) < 8:
        raise ValueError(f"{path}: too short for a safetensors file")
    (n,) = struct.unpack("<Q", data[:8])
    if n > min(_MAX_HEADER, len(data) - 8):
        raise ValueError(f"{path}: header length {n} runs past the file")
    try:
        header = json.loads(data[8:8 + n])
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{path}: the header is not JSON: {e}") from None
    if not isinstance(header, dict):
        raise ValueError(f"{path}: the header is not an object")
    header.pop("__metadata__", None)
    body = memoryview(data)[8 + n:]
    out = {}
    for name, entry in header.items():
        try:
            begin, end = entry["data_offsets"]
            shape = tuple(int(d) for d in entry["shape"])
            dtype = entry["dtype"]
        except (TypeError, KeyError, ValueError):
            raise ValueError(f"{path}: {name} has a malformed entry") from None
        if dtype != "F32" or any(d < 0 for d in shape):
            raise ValueError(f"{path}: {name} is {dtype} {list(shape)}; only F32 is read")
        if not (isinstance(begin, int) and isinstance(end, int)) or not 0 <= begin <= end <= len(body) \
                or end - begin != 4 * math.prod(shape):
            raise ValueError(f"{path}: {name} has data offsets outside the file")
        out[name] = torch.from_numpy(np.frombuffer(body[begin:end], dtype="<f4").reshape(shape).copy())
    return out


def save_safetensors(model: TwinModel, path: str | Path) -> None:
    """Every weight under its pack name, float32."""
    write_safetensors({checkpoint_name(k): v for k, v in model.state_dict().items()}, path)


def load_safetensors(model: TwinModel, path: str | Path) -> None:
    """Reads a checkpoint of this model's shape; any missing, extra or misshaped tensor fails."""
    tensors = read_safetensors(path)
    expected = {checkpoint_name(k): v for k, v in model.state_dict().items()}
    if set(tensors) != set(expected):
        missing = sorted(set(expected) - set(tensors))
        extra = sorted(set(tensors) - set(expected))
        raise ValueError(f"{path}: missing {missing[:3]}, unexpected {extra[:3]}")
    for name, t in tensors.items():
        if t.shape != expected[name].shape:
            raise ValueError(f"{path}: {name} is {list(t.shape)}, expected {list(expected[name].shape)}")
    model.load_state_dict({state_key(n): t.to(expected[n].dtype) for n, t in tensors.items()})


def save_config(model: TwinModel, path: str | Path) -> None:
    Path(path).write_text(model.config.to_json() + "\n", encoding="utf-8")
