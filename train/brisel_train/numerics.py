"""Float building blocks of the network, each the batched form of one engine routine."""

from __future__ import annotations

import torch

NORM_EPS = 1e-6


def rms_norm(x: torch.Tensor, gain: torch.Tensor | None = None) -> torch.Tensor:
    """x / sqrt(mean(x^2) + 1e-6) over the last dimension, times (1 + gain) when given: gains
    are stored as offsets from 1."""
    y = x * torch.rsqrt((x * x).mean(dim=-1, keepdim=True) + NORM_EPS)
    return y if gain is None else y * (1.0 + gain)


def rope_tables(positions: torch.Tensor, head_dim: int, rope_base: float) -> tuple[torch.Tensor, torch.Tensor]:
    """Cosine and sine rows [..., head_dim / 2] of integer positions: frequencies in double,
    rounded to float32, angles as float32 products."""
    i = torch.arange(head_dim // 2, dtype=torch.float64)
    frequency = torch.pow(torch.tensor(rope_base, dtype=torch.float64), -2.0 * i / head_dim).to(torch.float32)
    angle = positions.to(torch.float32).unsqueeze(-1) * frequency
    return torch.cos(angle), torch.sin(angle)


def apply_rope(v: torch.Tensor, cos: torch.Tensor, sin: torch.Tensor) -> torch.Tensor:
    """Rotates halves (v[i], v[i + n/2]) of the last dimension; cos/sin broadcast over heads."""
    half = v.shape[-1] // 2
    a, b = v[..., :half], v[..., half:]
    return torch.cat((a * cos - b * sin, a * sin + b * cos), dim=-1)


def sinkhorn(m: torch.Tensor, iterations: int = 20) -> torch.Tensor:
    """Log-domain row-then-column normalisation of the last two dimensions, then exp."""
    for _ in range(iterations):
        m = m - torch.logsumexp(m, dim=-1, keepdim=True)
        m = m - torch.logsumexp(m, dim=-2, keepdim=True)
    return torch.exp(m)


def kron_map(x: torch.Tensor, a: torch.Tensor, b: torch.Tensor) -> torch.Tensor:
    """x [..., A*B] viewed as [A][B] rows: A^T X B, flattened row-major."""
    n_a, n_b = a.shape[0], b.shape[0]
    xm = x.reshape(-1, n_a, n_b)
    # Two plain 2-D products over all rows at once; a batched product of many tiny matrices
    # is far slower on the CPU.
    qt = torch.mm(xm.transpose(1, 2).reshape(-1, n_a), a)  # (A^T X)^T, [N * b, a]
    q = qt.view(-1, n_b, n_a).transpose(1, 2).reshape(-1, n_b)  # A^T X, [N * a, b]
    return torch.mm(q, b).reshape(x.shape)
