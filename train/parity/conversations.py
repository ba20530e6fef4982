"""Conversations over the example tool sets, rendered by the engine for the parity check."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[2]


def _tools(name: str) -> list[Any]:
    return json.loads((ROOT / "examples" / name).read_text(encoding="utf-8"))


def _call(name: str, **arguments: Any) -> dict[str, Any]:
    return {"name": name, "arguments": arguments}


def conversations() -> list[dict[str, Any]]:
    context = json.loads((ROOT / "examples" / "context.json").read_text(encoding="utf-8"))
    home, messages = _tools("smart_home.json"), _tools("messaging_calendar.json")
    return [
        {"context": context, "tools": home, "turns": [
            {"role": "user", "text": "turn on the kitchen lights"},
            {"role": "assistant", "reasoning": "The user wants the kitchen light on.",
             "calls": [_call("set_light", room="kitchen", power="on")]},
            {"role": "tool", "content": {"status": "ok", "room": "kitchen", "power": "on"}},
            {"role": "assistant", "answer": "The kitchen light is on."},
            {"role": "user", "text": "and lock the front door please"},
            {"role": "assistant", "reasoning": "Lock the front door.",
             "calls": [_call("lock_door", door="front", locked=True)]},
        ]},
        {"context": context, "tools": home, "turns": [
            {"role": "user", "text": "Set the thermostat to 21 degrees in heat mode."},
            {"role": "assistant", "reasoning": "Thermostat to 21, heating.",
             "calls": [_call("set_thermostat", temperature=21, mode="heat")]},
            {"role": "user", "text": "what's the capital of France?"},
            {"role": "assistant", "reasoning": "No tool answers this.", "calls": []},
        ]},
        {"context": "A phone assistant for Sam.", "tools": messages, "turns": [
            {"role": "user", "text": "text Priya that I'll be ten minutes late"},
            {"role": "assistant", "reasoning": "Send Priya a message.",
             "calls": [_call("sendMessage", recipient="Priya", body="I'll be ten minutes late")]},
            {"role": "user", "text": "thanks!"},
            {"role": "assistant", "answer": "You're welcome."},
        ]},
    ]


def write_jsonl(path: Path) -> None:
    path.write_text("".join(json.dumps(c) + "\n" for c in conversations()), encoding="utf-8")
