"""Shared fixtures of the training-toolkit tests: a small configuration and the brisel program."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "train"))

from brisel_train import TwinModel, config_from_dict  # noqa: E402
from brisel_train.checkpoint import init_weights  # noqa: E402

SMALL = {
    "vocab_size": 8000, "d_model": 64, "n_layers": 2, "n_heads": 4, "n_kv_heads": 2,
    "head_dim": 16, "v_head_dim": 16, "mixer_width": 128, "n_streams": 2,
    "max_positions": 512, "rope_base": 10000.0, "embedding_outputs": 32,
    "heads": ["embedding", "score", "three_way"],
}


def small_model(seed: int = 1, **changes: object) -> TwinModel:
    model = TwinModel(config_from_dict({**SMALL, **changes}))
    init_weights(model, seed)
    return model


def brisel_program() -> Path | None:
    """The built brisel program: BRISEL_PROGRAM, else the source tree's build."""
    path = Path(os.environ.get("BRISEL_PROGRAM", ROOT / "build" / "brisel"))
    return path if path.is_file() else None


def run_brisel(*args: str, stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    program = brisel_program()
    assert program is not None
    return subprocess.run([str(program), *args], input=stdin, capture_output=True, text=True, timeout=600)
