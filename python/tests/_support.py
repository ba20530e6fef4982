"""Paths and fixtures shared by the binding's tests.

The test runner names the built library and the brisel program in BRISEL_LIBRARY and
BRISEL_PROGRAM; without them the source tree's build/ directory is used.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

PYTHON_DIR = Path(__file__).resolve().parents[1]
SOURCE_ROOT = PYTHON_DIR.parent
EXAMPLES = SOURCE_ROOT / "examples"

LIBRARY = Path(os.environ.get("BRISEL_LIBRARY") or SOURCE_ROOT / "build" / "libbrisel.so")
PROGRAM = Path(os.environ.get("BRISEL_PROGRAM") or SOURCE_ROOT / "build" / "brisel")

# The package straight from the source tree, on the library the runner built.
sys.path.insert(0, str(PYTHON_DIR))
os.environ["BRISEL_LIBRARY"] = str(LIBRARY)

# Keys every result document of a turn carries.
RESULT_KEYS = {"type", "success", "error", "error_code", "reason", "function_calls",
               "suppressed_calls", "reasoning", "confidence", "prefill_tps", "decode_tps",
               "peak_ram_mb"}

# A user turn, a tool result, and two more user turns.
CONVERSATION = ["turn on the kitchen lights", '{"status": "ok"}',
                "set the thermostat to 21 degrees", "lock the front door"]


def make_tiny_model(directory: Path) -> Path:
    """Writes the tiny synthetic model (seed 1) into `directory` with the brisel program."""
    path = directory / "tiny.tarn"
    subprocess.run([str(PROGRAM), "gen", "--config", "tiny", "--seed", "1", "--out", str(path)],
                   check=True, capture_output=True)
    return path


def example(name: str) -> Any:
    return json.loads((EXAMPLES / name).read_text(encoding="utf-8"))


def without_timings(document: dict[str, Any]) -> dict[str, Any]:
    """The document without the speed and memory figures, which differ from run to run."""
    return {k: v for k, v in document.items()
            if k not in ("prefill_tps", "decode_tps", "peak_ram_mb")}
