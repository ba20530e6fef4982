"""The model configuration the twin trains: the same JSON that `brisel gen --config` and
`brisel pack --config` read, limited to the options the twin implements."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

# Quantised roles and their JSON names; the rest of the layout is binary16 (or float words).
QUANT_ROLES = (
    "token_embedding",
    "query_projection",
    "key_projection",
    "value_projection",
    "output_gate_projection",
    "output_projection",
    "stream_projection_pre",
    "stream_projection_post",
    "stream_projection_res",
)
HEAD_NAMES = ("embedding", "score", "three_way")
_HEAD_OUTPUTS = {"score": 1, "three_way": 3}

_U32_FIELDS = (
    "kv_position_cap", "kv_code_bits", "vocab_rows", "tokenizer_vocab", "d_model", "n_heads",
    "n_kv_heads", "n_layers", "head_dim", "v_head_dim", "max_positions", "mixer_width",
    "n_streams", "window", "qkv_conv_taps", "memory_buckets", "memory_width", "memory_heads",
    "memory_conv_taps", "memory_conv_dilation", "memory_seed_stride", "memory_orders",
    "memory_modules",
)
_OTHER_FIELDS = ("global_layer_mask", "rope_base", "memory_ngram_len", "memory_layers",
                 "code_widths", "heads", "embedding_outputs", "head_channels", "head_queries",
                 "vocab_size")

# The key/value cache budget of the engine, in bytes: it bounds how far back attention sees.
_CACHE_BUDGET = 0xB80000


class ConfigError(ValueError):
    """A configuration the twin cannot build, with the reason."""


@dataclass
class HeadConfig:
    name: str  # "embedding", "score" or "three_way"
    slot_widths: tuple[int | None, int | None, int | None] = (None, None, None)  # None: half

    @property
    def code(self) -> int:
        return HEAD_NAMES.index(self.name) + 1


@dataclass
class TwinConfig:
    d_model: int
    n_layers: int
    n_heads: int
    n_kv_heads: int
    head_dim: int
    v_head_dim: int
    mixer_width: int
    n_streams: int
    vocab_rows: int
    tokenizer_vocab: int
    max_positions: int
    rope_base: float
    kv_position_cap: int = 0
    code_widths: dict[str, int] = field(default_factory=dict)
    default_code_width: int = 4
    heads: list[HeadConfig] = field(default_factory=list)
    embedding_outputs: int = 64
    head_channels: int = 2
    head_queries: int = 2
    qkv_conv_taps: int = 0  # causal convolution over positions on the query/key/value rows
    source: dict[str, Any] = field(default_factory=dict)  # the JSON as read, for pack

    @property
    def logits(self) -> int:
        return self.tokenizer_vocab or self.vocab_rows

    def code_width(self, role: str) -> int:
        w = self.code_widths.get(role, self.default_code_width)
        return 4 if w == 0 else w

    def head(self, name: str) -> HeadConfig | None:
        return next((h for h in self.heads if h.name == name), None)

    def head_outputs(self, name: str) -> int:
        return self.embedding_outputs if name == "embedding" else _HEAD_OUTPUTS[name]

    @property
    def mixer_factors(self) -> tuple[int, int]:
        c = max(0, math.ceil(math.log2(self.mixer_width)))
        a = 2 ** (c // 2)
        return a, self.mixer_width // a

    @property
    def cache_window(self) -> int:
        """Positions a full-attention layer of the engine keeps (no window, no memory)."""
        per_position = self.n_kv_heads * (self.head_dim + self.v_head_dim) + 8 * self.n_kv_heads
        m = _CACHE_BUDGET // (per_position * self.n_layers)
        if self.kv_position_cap:
            m = min(m, self.kv_position_cap)
        return min(max(m // 32 * 32, 160), self.max_positions)

    def to_json(self) -> str:
        return json.dumps(self.source, indent=1)


def _u32(value: Any, key: str) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 2**32:
        raise ConfigError(f"{key}: expected a whole number from 0 to {2**32 - 1}")
    return value


def _width(value: Any, key: str, allow_half: bool = False) -> int | None:
    if allow_half and value == "half":
        return None
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 5:
        raise ConfigError(f"{key}: expected a code width 0 to 5" + (' or "half"' if allow_half else ""))
    return value


def _heads(items: Any) -> list[HeadConfig]:
    if not isinstance(items, list) or len(items) > 3:
        raise ConfigError("heads: expected an array of at most three heads")
    out: list[HeadConfig] = []
    for item in items:
        if isinstance(item, str):
            head = HeadConfig(item)
        elif isinstance(item, dict) and set(item) <= {"code", "slots"} and "code" in item:
            slots = item.get("slots", ["half"] * 3)
            if not isinstance(slots, list) or len(slots) != 3:
                raise ConfigError("heads: slots holds three widths (slots 0, 2 and 4)")
            head = HeadConfig(item["code"], tuple(_width(s, "heads slots", True) for s in slots))
        else:
            raise ConfigError('heads: each item is a head name or {"code": name, "slots": [...]}')
        if head.name not in HEAD_NAMES:
            raise ConfigError('heads: a head is "embedding", "score" or "three_way"')
        out = [h for h in out if h.name != head.name] + [head]  # a later head replaces
    return out


def _refuse_unsupported(raw: dict[str, Any]) -> None:
    """Options the engine supports but the twin does not implement yet: refused by name."""
    refusals = {
        "window": "sliding-window attention",
        "memory_modules": "n-gram memory modules",
        "kv_code_bits": "a quantised key/value cache",
    }
    for key, what in refusals.items():
        if raw.get(key, 0):
            raise ConfigError(f"{key}: {what} is not implemented by the PyTorch twin; set it to 0")
    if "base" in raw:
        raise ConfigError("base: the twin reads no presets; write every field out")


def config_from_dict(raw: dict[str, Any]) -> TwinConfig:
    if not isinstance(raw, dict):
        raise ConfigError("the configuration is not a JSON object")
    unknown = set(raw) - set(_U32_FIELDS) - set(_OTHER_FIELDS) - {"base"}
    if unknown:
        raise ConfigError(f"unknown key {sorted(unknown)[0]}")
    _refuse_unsupported(raw)
    u = {k: _u32(raw.get(k, 0), k) for k in _U32_FIELDS}
    if "vocab_size" in raw:
        u["vocab_rows"] = _u32(raw["vocab_size"], "vocab_size")
        u["tokenizer_vocab"] = _u32(raw.get("tokenizer_vocab", 0), "tokenizer_vocab")
    rope = raw.get("rope_base", 0)
    if not isinstance(rope, (int, float)) or isinstance(rope, bool) or not (math.isfinite(rope) and rope > 0):
        raise ConfigError("rope_base: expected a finite number above 0")
    widths: dict[str, int] = {}
    default_width = 4
    cw = raw.get("code_widths", {})
    if not isinstance(cw, dict):
        raise ConfigError("code_widths: expected an object")
    for key, value in cw.items():
        if key == "default":
            default_width = _width(value, "code_widths")  # type: ignore[assignment]
        elif key in QUANT_ROLES:
            widths[key] = _width(value, "code_widths")  # type: ignore[assignment]
        else:
            raise ConfigError(f"code_widths: unknown role {key}")
    cfg = TwinConfig(
        d_model=u["d_model"], n_layers=u["n_layers"], n_heads=u["n_heads"],
        n_kv_heads=u["n_kv_heads"], head_dim=u["head_dim"], v_head_dim=u["v_head_dim"],
        mixer_width=u["mixer_width"], n_streams=u["n_streams"], vocab_rows=u["vocab_rows"],
        tokenizer_vocab=u["tokenizer_vocab"], max_positions=u["max_positions"],
        rope_base=float(rope), kv_position_cap=u["kv_position_cap"], code_widths=widths,
        default_code_width=default_width, heads=_heads(raw.get("heads", [])),
        embedding_outputs=_u32(raw.get("embedding_outputs", 64), "embedding_outputs"),
        head_channels=_u32(raw.get("head_channels", 2), "head_channels"),
        head_queries=_u32(raw.get("head_queries", 2), "head_queries"),
        qkv_conv_taps=u["qkv_conv_taps"],
        source=dict(raw),
    )
    check(cfg)
    return cfg


def check(c: TwinConfig) -> None:
    """The shape rules the engine's loader applies, so a twin never trains an unloadable model."""
    rules = [
        (c.vocab_rows > 0, "vocab_rows must be non-zero"),
        (1 <= c.n_layers <= 64, "n_layers must be 1 to 64"),
        (c.n_heads > 0 and c.n_kv_heads > 0 and c.n_heads % c.n_kv_heads == 0,
         "n_heads must be a non-zero multiple of n_kv_heads"),
        (c.tokenizer_vocab <= c.vocab_rows, "tokenizer_vocab must not exceed vocab_rows"),
        (c.d_model > 0 and c.d_model % 32 == 0, "d_model must be a non-zero multiple of 32"),
        (all(0 < v <= 256 and v % 16 == 0 for v in (c.head_dim, c.v_head_dim)),
         "head_dim and v_head_dim must be 16 to 256 in steps of 16"),
        (c.mixer_width >= c.d_model and c.mixer_width & (c.mixer_width - 1) == 0,
         "mixer_width must be a power of two and at least d_model"),
        (1 <= c.n_streams <= 8, "n_streams must be 1 to 8"),
        (c.max_positions > 0, "max_positions must be non-zero"),
        (c.qkv_conv_taps <= 8, "qkv_conv_taps must be at most 8"),
        (c.head_channels > 0 and c.head_queries > 0 and c.embedding_outputs > 0,
         "head_channels, head_queries and embedding_outputs must be non-zero"),
    ]
    for ok, why in rules:
        if not ok:
            raise ConfigError(why)


def load_config(path: str | Path) -> TwinConfig:
    try:
        raw = json.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ConfigError(f"{path}: {e}") from e
    return config_from_dict(raw)
