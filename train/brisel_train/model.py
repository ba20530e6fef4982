"""The PyTorch twin of the engine's network: multi-stream residual with Sinkhorn remix, gated
attention with query/key norms and grouped key/value heads, the Kronecker-factored mixer, tied
embedding and the attention-pooled probe heads. Parameter names are the checkpoint names that
`brisel pack` reads; float mode trains, quantised mode computes what the engine computes."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import torch
from torch import nn

from .config import TwinConfig
from .numerics import apply_rope, kron_map, rms_norm, rope_tables, sinkhorn
from .probes import ProbeHead
from .weights import EffectiveWeights

_FAVOURED = 4.0  # the read bias of a layer's favoured stream (+4) and of the others (-4)


@dataclass
class KvCache:
    """Keys (normed, rotated) and values of every layer for the positions run so far."""

    keys: list[torch.Tensor] = field(default_factory=list)  # [B, n_kv, P, head_dim]
    values: list[torch.Tensor] = field(default_factory=list)  # [B, n_kv, P, v_head_dim]
    # The last taps - 1 unconvolved query/key/value rows of every layer, [B, taps - 1, width].
    convolution: list[torch.Tensor] = field(default_factory=list)

    @property
    def length(self) -> int:
        return self.keys[0].shape[2] if self.keys else 0


@dataclass
class AttentionMask:
    bias: torch.Tensor  # additive scores mask [B, group * T, P]
    padded: bool  # some query may see no key (its softmax is then NaN and made 0)
    real: torch.Tensor | None = None  # [B, T], False at padding: the convolution reads it as zero


@dataclass
class TwinOutput:
    logits: torch.Tensor | None  # [B, T, tokenizer vocabulary], unless the caller declined them
    final: torch.Tensor  # the final normalised hidden states, [B, T, d_model]
    weights: EffectiveWeights  # the weights of this pass, for logits made later
    hidden: list[torch.Tensor] | None = None  # observer rows per source, [B, T, d_model] each


class Layer(nn.Module):
    def __init__(self, c: TwinConfig):
        super().__init__()
        d, h = c.d_model, c.mixer_width
        a, b = c.mixer_factors
        hq, hk, hv, ho = c.n_heads * c.head_dim, c.n_kv_heads * c.head_dim, c.n_kv_heads * c.v_head_dim, c.n_heads * c.v_head_dim

        def p(*shape: int) -> nn.Parameter:
            return nn.Parameter(torch.zeros(*shape))

        self.attention_norm = p(d)
        self.query_projection = p(hq, d)
        self.key_projection = p(hk, d)
        self.value_projection = p(hv, d)
        if c.qkv_conv_taps:
            self.query_conv_taps = p(c.qkv_conv_taps, hq)
            self.key_conv_taps = p(c.qkv_conv_taps, hk)
            self.value_conv_taps = p(c.qkv_conv_taps, hv)
        self.query_norm = p(c.head_dim)
        self.key_norm = p(c.head_dim)
        self.output_gate_projection = p(ho, d)
        self.output_projection = p(d, ho)
        self.attention_output_norm = p(d)
        self.attention_residual_gate = p(1)
        self.mixer_norm = p(d)
        self.mixer_input_scale = p(h)
        self.mixer_act_scale = p(h)
        self.mixer_act_bias = p(h)
        self.mixer_mid_scale = p(h)
        self.mixer_output_scale = p(h)
        self.kronecker_a = nn.ParameterList([p(a, a) for _ in range(3)])
        self.kronecker_b = nn.ParameterList([p(b, b) for _ in range(3)])
        self.mixer_gate_scores = p(d, 8)
        self.mixer_gate_directions = p(8, h)


class TwinModel(nn.Module):
    def __init__(self, config: TwinConfig):
        super().__init__()
        c = self.config = config
        d, s, L = c.d_model, c.n_streams, c.n_layers
        self.token_embedding = nn.Parameter(torch.zeros(c.vocab_rows, d))
        self.layers = nn.ModuleList([Layer(c) for _ in range(L)])
        self.stream_alpha_pre = nn.Parameter(torch.zeros(L))
        self.stream_alpha_post = nn.Parameter(torch.zeros(L))
        self.stream_alpha_res = nn.Parameter(torch.zeros(L))
        self.stream_bias_pre = nn.Parameter(torch.zeros(L, s))
        self.stream_bias_post = nn.Parameter(torch.zeros(L, s))
        self.stream_bias_res = nn.Parameter(torch.zeros(L, s, s))
        self.stream_projection_pre = nn.Parameter(torch.zeros(s * L, d * s))
        self.stream_projection_post = nn.Parameter(torch.zeros(s * L, d * s))
        self.stream_projection_res = nn.Parameter(torch.zeros(s * L * s, d * s))
        self.register_buffer("mixer_index_0", torch.arange(c.mixer_width))
        self.register_buffer("mixer_index_1", torch.arange(c.mixer_width))
        self.final_norm = nn.Parameter(torch.zeros(d))
        self.heads = nn.ModuleDict({h.name: ProbeHead(c, h) for h in c.heads})
        self.quantised = False  # quantisation-aware mode: compute as the engine does

    # -- the network -------------------------------------------------------------------------

    def forward(
        self,
        ids: torch.Tensor,
        mask: torch.Tensor | None = None,
        cache: KvCache | None = None,
        keep_hidden: bool = False,
        logits: bool = True,
    ) -> TwinOutput:
        """ids [B, T]. mask [B, T] (True for real tokens; padding on either side) gives each
        row its own positions. With `cache`, the ids continue the cached positions (no
        padding then) and the cache is extended. keep_hidden returns the observer rows of
        every source (the scaled embeddings, then each layer's mean of streams). Without `logits`
        the caller makes them from `final` (next_token_loss does, in chunks)."""
        c = self.config
        B, T = ids.shape
        past = cache.length if cache is not None else 0
        if past + T > c.cache_window:
            raise ValueError(
                f"{past + T} positions exceed the {c.cache_window} the engine's cache keeps for this shape")
        if int(ids.min()) < 0 or int(ids.max()) >= c.vocab_rows:
            raise ValueError("a token id lies outside the embedding matrix")
        if cache is not None and mask is not None:
            raise ValueError("padding is not supported together with a cache")
        w = EffectiveWeights(self.quantised)
        if mask is None:
            positions = torch.arange(past, past + T).expand(B, T)
            key_mask = None
        else:
            positions = (torch.cumsum(mask.long(), dim=1) - 1).clamp(min=0)
            key_mask = mask
        cos, sin = rope_tables(positions, c.head_dim, c.rope_base)
        attention = AttentionMask(self._attention_bias(B, T, past + T, key_mask),
                                  mask is not None and not bool(mask.all()), mask)

        table = w.rows(self.token_embedding, c.code_width("token_embedding"))
        x = table[ids] * math.sqrt(float(c.d_model))
        streams = x.unsqueeze(2).expand(B, T, c.n_streams, c.d_model)
        hidden = [x] if keep_hidden else None
        for i, layer in enumerate(self.layers):
            streams = self._layer(w, i, layer, streams, cos, sin, attention, cache)
            if hidden is not None:
                hidden.append(streams.mean(dim=2))
        final = rms_norm(streams.mean(dim=2), w.half(self.final_norm))
        out = self.output_logits(final, w) if logits else None
        return TwinOutput(out, final, w, hidden)

    def output_logits(self, final: torch.Tensor, w: EffectiveWeights) -> torch.Tensor:
        """The tied output layer over the tokenizer's ids."""
        c = self.config
        return w.linear(final, self.token_embedding[: c.logits], c.code_width("token_embedding"))

    def next_token_loss(self, out: TwinOutput, targets: torch.Tensor, weights: torch.Tensor | None = None,
                        chunk_rows: int = 1024) -> torch.Tensor:
        """Mean cross-entropy of targets [B, T] over the positions with weight > 0 (all when
        weights is None), weighted. Logits are made only for those positions, in chunks that
        keep every block of memory small."""
        rows = out.final.reshape(-1, out.final.shape[-1])
        flat_targets = targets.reshape(-1)
        flat_weights = torch.ones(flat_targets.shape) if weights is None else weights.reshape(-1).float()
        keep = flat_weights > 0
        rows, flat_targets, flat_weights = rows[keep], flat_targets[keep], flat_weights[keep]
        total = rows.new_zeros(())
        for start in range(0, rows.shape[0], chunk_rows):
            end = start + chunk_rows
            logits = self.output_logits(rows[start:end], out.weights).float()  # bfloat16 products
            losses = torch.nn.functional.cross_entropy(logits, flat_targets[start:end], reduction="none")
            total = total + (losses * flat_weights[start:end]).sum()
        return total / flat_weights.sum().clamp(min=1e-12)

    def _layer(self, w: EffectiveWeights, i: int, layer: Layer, streams: torch.Tensor,
               cos: torch.Tensor, sin: torch.Tensor, attention: AttentionMask,
               cache: KvCache | None) -> torch.Tensor:
        c = self.config
        S = c.n_streams
        favoured = i % S
        # Stream input: one norm over the flattened streams, 8-bit in the engine.
        flat = streams.reshape(*streams.shape[:2], S * c.d_model)
        u = w.int8(rms_norm(flat))
        rows = slice(i * S, (i + 1) * S)
        projections = torch.cat((self._stream_rows(w, "pre")[rows], self._stream_rows(w, "post")[rows],
                                 self._stream_rows(w, "res")[i * S * S:(i + 1) * S * S]))
        p, qv, r = torch.matmul(u, projections.t()).split((S, S, S * S), dim=-1)

        read_bias = torch.full((S,), -_FAVOURED)
        read_bias[favoured] = _FAVOURED
        pre = torch.sigmoid(w.half(self.stream_alpha_pre[i]) * p + read_bias + w.half(self.stream_bias_pre[i]))
        # unbind, not slicing: the gradient of a slice writes into a zeroed full-size tensor.
        old = streams.unbind(2)
        layer_input = sum(pre[..., s:s + 1] * old[s] for s in range(S))

        update = self._block(w, i, layer, layer_input, cos, sin, attention, cache) - layer_input

        write_bias = torch.full((S,), -_FAVOURED)
        write_bias[favoured] = 0.0
        post = 2.0 * torch.sigmoid(w.half(self.stream_alpha_post[i]) * qv + write_bias + w.half(self.stream_bias_post[i]))
        m = w.half(self.stream_bias_res[i]) + w.half(self.stream_alpha_res[i]) * r.reshape(*r.shape[:2], S, S)
        remix = sinkhorn(m, 20)
        # S is small: the remix as a sum of broadcast products beats a batch of tiny matrix
        # products on the CPU.
        mixed = sum(remix[..., k:k + 1] * old[k].unsqueeze(2) for k in range(S))
        return post.unsqueeze(-1) * update.unsqueeze(2) + mixed

    def _stream_rows(self, w: EffectiveWeights, kind: str) -> torch.Tensor:
        name = f"stream_projection_{kind}"
        return w.int8_rows(getattr(self, name), self.config.code_width(name))

    def _block(self, w: EffectiveWeights, i: int, layer: Layer, x: torch.Tensor, cos: torch.Tensor,
               sin: torch.Tensor, attention: AttentionMask, cache: KvCache | None) -> torch.Tensor:
        """Attention and mixer of one layer: returns the mixer output plus its residual."""
        c = self.config
        B, T, _ = x.shape
        normed = rms_norm(x, w.half(layer.attention_norm))
        roles = ("query_projection", "key_projection", "value_projection", "output_gate_projection")
        q, k, v, gate = w.linear_many(normed, [(getattr(layer, r), c.code_width(r)) for r in roles])
        if c.qkv_conv_taps:
            q, k, v = self._convolve(w, i, layer, q, k, v, attention.real, cache)
        q = q.reshape(B, T, c.n_heads, c.head_dim)
        k = k.reshape(B, T, c.n_kv_heads, c.head_dim)
        v = v.reshape(B, T, c.n_kv_heads, c.v_head_dim)
        rc, rs = cos.unsqueeze(2), sin.unsqueeze(2)
        q = apply_rope(rms_norm(q, w.half(layer.query_norm)), rc, rs)
        k = apply_rope(rms_norm(k, w.half(layer.key_norm)), rc, rs)
        # The engine keeps queries, keys and values as 8-bit vectors with one scale per head.
        q, k, v = w.int8(q), w.int8(k), w.int8(v)
        k, v = k.transpose(1, 2), v.transpose(1, 2)  # [B, n_kv, T, dim]
        if cache is not None:
            if len(cache.keys) <= i:
                cache.keys.append(k)
                cache.values.append(v)
            else:
                cache.keys[i] = torch.cat((cache.keys[i], k), dim=2)
                cache.values[i] = torch.cat((cache.values[i], v), dim=2)
            k, v = cache.keys[i], cache.values[i]
        attended = self._attention(q, k, v, attention).reshape(B, T, c.n_heads * c.v_head_dim)
        gated = attended * torch.sigmoid(gate)
        out = w.linear(gated, layer.output_projection, c.code_width("output_projection"))
        middle = x + torch.sigmoid(w.half(layer.attention_residual_gate)) * rms_norm(out, w.half(layer.attention_output_norm))
        return self._mix(w, layer, rms_norm(middle, w.half(layer.mixer_norm))) + middle

    def _convolve(self, w: EffectiveWeights, i: int, layer: Layer, q: torch.Tensor, k: torch.Tensor,
                  v: torch.Tensor, real: torch.Tensor | None,
                  cache: KvCache | None) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        """The causal convolution over positions of the raw projections: row t becomes the sum
        over delays z of tap z times row t - z. Rows before the run are zero, as in the engine
        at the start of a conversation, unless the cache holds them; padding rows are zero."""
        r = self.config.qkv_conv_taps
        rows = torch.cat((q, k, v), dim=-1)
        if real is not None:
            rows = rows * real.unsqueeze(-1).to(rows.dtype)
        taps = torch.cat([w.half(t) for t in (layer.query_conv_taps, layer.key_conv_taps,
                                               layer.value_conv_taps)], dim=-1)
        B, T, width = rows.shape
        have = cache is not None and len(cache.convolution) > i
        past = cache.convolution[i] if have else rows.new_zeros(B, r - 1, width)  # type: ignore[union-attr]
        full = torch.cat((past, rows), dim=1)
        out = sum(taps[z] * full[:, r - 1 - z:r - 1 - z + T] for z in range(r))
        if cache is not None:
            tail = full[:, full.shape[1] - (r - 1):]
            if have:
                cache.convolution[i] = tail
            else:
                cache.convolution.append(tail)
        return out.split((q.shape[-1], k.shape[-1], v.shape[-1]), dim=-1)  # type: ignore[union-attr]

    def _attention_bias(self, B: int, T: int, P: int, key_mask: torch.Tensor | None) -> torch.Tensor:
        """Additive scores mask [B, group * T, P] for T queries at the last T of P positions:
        causal, and blind to padding. Query heads sharing a key/value head are stacked."""
        group = self.config.n_heads // self.config.n_kv_heads
        allowed = torch.ones(T, P, dtype=torch.bool).tril(P - T).expand(B, T, P)
        if key_mask is not None:
            allowed = allowed & key_mask.unsqueeze(1)
        bias = torch.zeros(allowed.shape).masked_fill(~allowed, float("-inf"))
        return bias.unsqueeze(1).expand(B, group, T, P).reshape(B, group * T, P)

    def _attention(self, q: torch.Tensor, k: torch.Tensor, v: torch.Tensor, mask: AttentionMask) -> torch.Tensor:
        """q [B, T, Hq, hd]; k, v [B, n_kv, P, dim] with the T queries at the last T positions."""
        c = self.config
        B, T = q.shape[:2]
        P = k.shape[2]
        group = c.n_heads // c.n_kv_heads
        # Query heads that share a key/value head are stacked as rows of one product.
        qg = q.view(B, T, c.n_kv_heads, group, c.head_dim).permute(0, 2, 3, 1, 4)
        qg = qg.reshape(B * c.n_kv_heads, group * T, c.head_dim)
        kg = k.reshape(B * c.n_kv_heads, P, c.head_dim)
        vg = v.reshape(B * c.n_kv_heads, P, c.v_head_dim)
        root = 1.0 / math.sqrt(float(c.head_dim))
        # One 2-D product per (sequence, key/value head): batched products of this size run
        # several times slower on the CPU build of torch.
        outs = []
        for n in range(B * c.n_kv_heads):
            scores = torch.addmm(mask.bias[n // c.n_kv_heads], qg[n], kg[n].t(), alpha=root)
            weights = torch.softmax(scores, dim=-1)
            if mask.padded:
                weights = torch.nan_to_num(weights, nan=0.0)  # a padding query sees no key
            outs.append(torch.mm(weights, vg[n]))
        out = torch.stack(outs).view(B, c.n_kv_heads, group, T, c.v_head_dim)
        return out.permute(0, 3, 1, 2, 4)

    def _mix(self, w: EffectiveWeights, layer: Layer, x: torch.Tensor) -> torch.Tensor:
        c = self.config
        d, h = c.d_model, c.mixer_width
        gate = torch.softmax(torch.matmul(x, w.half(layer.mixer_gate_scores)), dim=-1)
        modulation = 1.0 + torch.matmul(gate, w.half(layer.mixer_gate_directions))
        lifted = x * w.half(layer.mixer_input_scale)[:d]
        if h > d:
            lifted = torch.nn.functional.pad(lifted, (0, h - d))
        a = [w.half(t) for t in layer.kronecker_a]
        b = [w.half(t) for t in layer.kronecker_b]
        z1 = kron_map(lifted, a[0], b[0])
        g = torch.nn.functional.silu(
            modulation * w.half(layer.mixer_act_scale) * z1[..., self.mixer_index_0] + w.half(layer.mixer_act_bias))
        z2 = kron_map(g, a[1], b[1])
        z3 = kron_map(z2[..., self.mixer_index_1] * w.half(layer.mixer_mid_scale), a[2], b[2])
        return z3[..., :d] * w.half(layer.mixer_output_scale)[:d]

    # -- probe heads ---------------------------------------------------------------------------

    def probe(self, name: str, ids: torch.Tensor, out: TwinOutput, ends: torch.Tensor,
              mask: torch.Tensor | None = None) -> torch.Tensor:
        """Head `name`'s raw outputs [B, K, r] after positions ends [B, K] (inclusive), pooled
        over the observer rows of a forward pass with keep_hidden (and with its weights)."""
        if out.hidden is None:
            raise ValueError("the probe heads need a forward pass with keep_hidden")
        return self.heads[name](out.weights, ids, out.hidden, ends, mask)
