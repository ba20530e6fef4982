"""Runs held-out requests through the engine (the Python binding: constrained decoding,
enumeration scoring and argument repair included) and reports exact calls, argument
accuracy and the call / empty list / answer decision, per held-out kind, per tool and per
kind of failure.

    cd train && python3 -m brisel_train.evaluate --model run/model.tarn --held-out held_out.jsonl
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[2]


def same_value(expected: Any, got: Any) -> bool:
    """Strings compare case-insensitively, numbers by value."""
    if isinstance(expected, str) and isinstance(got, str):
        return expected.strip().casefold() == got.strip().casefold()
    if isinstance(expected, (int, float)) and isinstance(got, (int, float)) \
            and not isinstance(expected, bool) and not isinstance(got, bool):
        return math.isclose(expected, got, rel_tol=1e-6, abs_tol=1e-9)
    return expected == got


def outcome(calls: list | None, answer: bool) -> str:
    return "answer" if answer else "call" if calls else "empty"


def failure(expected: list[dict], got: list[dict]) -> str | None:
    """The first kind of failure of a call list, or None when every call is exact."""
    if not expected and got:
        return "call where none was due"
    if expected and not got:
        return "none where one was due"
    if sorted(c["name"] for c in expected) != sorted(c.get("name") for c in got):
        return "wrong tool"
    for want in expected:
        have = next((c for c in got if c.get("name") == want["name"]), {})
        arguments = have.get("arguments", {}) if isinstance(have.get("arguments"), dict) else {}
        for name, value in want["arguments"].items():
            if name not in arguments:
                return "missing argument"
            if not same_value(value, arguments[name]):
                return "wrong value"
        if set(arguments) - set(want["arguments"]):
            return "extra argument"
    return None


@dataclass
class Tally:
    requests: int = 0
    exact: int = 0
    decisions: int = 0
    arguments: int = 0
    arguments_right: int = 0
    failures: Counter = field(default_factory=Counter)

    def line(self) -> str:
        share = lambda a, b: f"{100.0 * a / b:5.1f}%" if b else "    -"  # noqa: E731
        return (f"{self.requests:5d} requests  exact calls {share(self.exact, self.requests)}  "
                f"arguments {share(self.arguments_right, self.arguments)}  "
                f"decision {share(self.decisions, self.requests)}")


def evaluate(model: Path, conversations: list[dict], max_tokens: int) -> dict[str, Tally]:
    sys.path.insert(0, str(ROOT / "python"))
    import brisel  # the binding, from the source tree unless installed

    engine = brisel.Engine(model)
    tallies: dict[str, Tally] = defaultdict(Tally)
    for c in conversations:
        user, reply = c["turns"][0], c["turns"][1]
        engine.init(c.get("context"), c["tools"])
        doc = engine.complete(user["text"], max_tokens)
        expected = reply.get("calls") or []
        got = (doc.get("function_calls") or []) if doc.get("type") == "call" else []
        want = outcome(reply.get("calls"), "answer" in reply)
        have = "answer" if doc.get("type") == "respond" else outcome(got or doc.get("suppressed_calls"), False)
        why = failure(expected, got) if "answer" not in reply else (None if have == "answer" else "no answer")
        keys = ["all", c.get("kind", "held-out")] + [f"tool {t['name']}" for t in expected]
        for key in keys:
            t = tallies[key]
            t.requests += 1
            t.exact += why is None
            t.decisions += want == have
            for call in expected:
                have_call = next((g for g in got if g.get("name") == call["name"]), {})
                args = have_call.get("arguments", {}) if isinstance(have_call.get("arguments"), dict) else {}
                for name, value in call["arguments"].items():
                    t.arguments += 1
                    t.arguments_right += name in args and same_value(value, args[name])
            if why is not None:
                t.failures[why] += 1
    return tallies


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m brisel_train.evaluate", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--model", type=Path, required=True)
    p.add_argument("--held-out", type=Path, required=True, help="held-out conversations (JSON lines)")
    p.add_argument("--max-tokens", type=int, default=160)
    a = p.parse_args(argv)
    conversations = [json.loads(line) for line in a.held_out.read_text(encoding="utf-8").splitlines() if line.strip()]
    tallies = evaluate(a.model, conversations, a.max_tokens)
    for key in sorted(tallies, key=lambda k: (k != "all", k.startswith("tool"), k)):
        t = tallies[key]
        print(f"{key:28s} {t.line()}")
        if key == "all" and t.failures:
            print("  failures: " + ", ".join(f"{why} {n}" for why, n in t.failures.most_common()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
