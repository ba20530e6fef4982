"""The records of a public function-calling benchmark (BFCL, JSON lines) that want exactly one
call, run through the engine: how far a model trained on its own tool sets is from general use.

A record's ground truth lists, per argument, the values that count as right ("" where the
argument may be left out); strings compare case-insensitively, numbers by value."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any

ONE_CALL_FILES = ("BFCL_v4_simple_python.json", "BFCL_v4_live_simple.json", "BFCL_v4_multiple.json",
                  "BFCL_v4_live_multiple.json")


@dataclass
class Record:
    source: str
    context: str | None
    tools: list[Any]
    text: str
    truth: dict[str, dict[str, list[Any]]]  # tool name -> argument -> accepted values


def read_records(directory: Path, per_file: int) -> list[Record]:
    """The first `per_file` well-formed one-call records of each file."""
    out: list[Record] = []
    for name in ONE_CALL_FILES:
        questions = directory / name
        answers = directory / "possible_answer" / name
        if not questions.is_file() or not answers.is_file():
            continue
        truth: dict[str, Any] = {}
        for line in answers.read_text(encoding="utf-8").splitlines():
            if line.strip():
                a = json.loads(line)
                truth[a["id"]] = a["ground_truth"]
        taken = 0
        for line in questions.read_text(encoding="utf-8").splitlines():
            if taken >= per_file or not line.strip():
                continue
            q = json.loads(line)
            calls = truth.get(q["id"])
            messages = q["question"][0] if q["question"] else []
            users = [m["content"] for m in messages if m.get("role") == "user"]
            if not calls or len(calls) != 1 or len(users) != 1 or not isinstance(calls[0], dict):
                continue
            system = "\n".join(m["content"] for m in messages if m.get("role") == "system") or None
            out.append(Record(name.removeprefix("BFCL_v4_").removesuffix(".json"), system, q["function"],
                              users[0], calls[0]))
            taken += 1
    return out


def accepted(value: Any, allowed: list[Any]) -> bool:
    for a in allowed:
        if isinstance(a, str) and isinstance(value, str) and a.strip().casefold() == value.strip().casefold():
            return True
        if isinstance(a, (int, float)) and isinstance(value, (int, float)) and not isinstance(a, bool) \
                and not isinstance(value, bool) and math.isclose(a, value, rel_tol=1e-6, abs_tol=1e-9):
            return True
        if a == value:
            return True
    return False


def exact(truth: dict[str, dict[str, list[Any]]], got: list[dict[str, Any]]) -> bool:
    if len(got) != 1 or len(truth) != 1:
        return False
    (name, arguments), = truth.items()
    call = got[0]
    values = call.get("arguments") if isinstance(call.get("arguments"), dict) else {}
    if call.get("name") != name:
        return False
    for key, allowed in arguments.items():
        if key in values:
            if not accepted(values[key], allowed):
                return False
        elif "" not in allowed:
            return False
    return all(key in arguments for key in values)
