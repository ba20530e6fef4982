"""Probe heads: attention pooling over the positions of every source (the scaled embeddings
and each layer's output), then an attention readout over the pooled rows and a projection."""

from __future__ import annotations

import math

import torch
from torch import nn

from .config import HeadConfig, TwinConfig
from .numerics import NORM_EPS


class ProbeHead(nn.Module):
    """Parameters by slot: "0" scoring vectors [X, c, d], "1" gains [X, c], "2" pooling
    queries [e, d], "3" pooling biases [e, X, c], "4" output projection [r, e * d], "5"
    output bias [r], and for the three-way head "6" the thresholds [3]."""

    def __init__(self, c: TwinConfig, head: HeadConfig):
        super().__init__()
        x, ch, e, d = c.n_layers + 1, c.head_channels, c.head_queries, c.d_model
        r = c.head_outputs(head.name)
        self.widths = head.slot_widths
        shapes = [(x, ch, d), (x, ch), (e, d), (e, x, ch), (r, e * d), (r,)]
        if head.name == "three_way":
            shapes.append((3,))
        self.slots = nn.ParameterList([nn.Parameter(torch.zeros(*s)) for s in shapes])
        self.d_model = d

    def forward(self, w, ids: torch.Tensor, hidden: list[torch.Tensor], ends: torch.Tensor,
                mask: torch.Tensor | None) -> torch.Tensor:
        s = self.slots
        scoring = w.head_matrix(s[0], self.widths[0])
        queries = w.head_matrix(s[2], self.widths[1])
        projection = w.head_matrix(s[4], self.widths[2])
        gain, bias, out_bias = w.half(s[1]), w.half(s[3]), w.half(s[5])
        rows = torch.stack(hidden, dim=1)  # [B, X, T, d]
        root = 1.0 / math.sqrt(float(self.d_model))
        t = torch.einsum("xcd,bxtd->bxct", scoring, rows) * root
        # Positions holding id 0 never move a pooled row; nor does padding or the future.
        valid = ids != 0
        if mask is not None:
            valid = valid & mask
        T = ids.shape[1]
        seen = torch.arange(T).view(1, 1, T) <= ends.unsqueeze(-1)  # [B, K, T]
        allowed = (seen & valid.unsqueeze(1))[:, :, None, None, :]  # [B, K, 1, 1, T]
        scores = t.unsqueeze(1).masked_fill(~allowed, float("-inf"))  # [B, K, X, c, T]
        weights = torch.nan_to_num(torch.softmax(scores, dim=-1), nan=0.0)
        pooled = torch.einsum("bkxct,bxtd->bkxcd", weights, rows)
        g = pooled * gain.unsqueeze(-1) * torch.rsqrt((pooled * pooled).mean(dim=-1, keepdim=True) + NORM_EPS)
        logits = bias + torch.einsum("ed,bkxcd->bkexc", queries, g) * root  # [B, K, e, X, c]
        B, K, e = logits.shape[:3]
        attention = torch.softmax(logits.reshape(B, K, e, -1), dim=-1)
        readout = torch.einsum("bkej,bkjd->bked", attention, g.reshape(B, K, -1, self.d_model))
        return torch.matmul(readout.reshape(B, K, -1), projection.t()) + out_bias
