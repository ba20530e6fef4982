"""The model's confirmation after a tool result: for held-out requests whose one call the
engine got right and whose tool has a `result:` line in its request file, the engine gets that
result and its answer is compared with the confirmation the file writes for the call's values."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .data.expand import echoed_result, fill_markers
from .data.request_file import Template, read_request_file


@dataclass
class ConfirmationTally:
    checked: int = 0  # requests that got a tool result
    exact: int = 0  # the answer is the file's confirmation (case and closing punctuation aside)
    values_named: int = 0  # the answer names every value the confirmation names
    wrong: list[tuple[str, str, str]] = field(default_factory=list)  # (request, expected, answer)

    def line(self, shape: str) -> str:
        share = lambda a: f"{100.0 * a / self.checked:5.1f}%" if self.checked else "    -"  # noqa: E731
        return (f"confirmations after a tool result ({shape}): {self.checked} requests, exact {share(self.exact)}, "
                f"naming every value {share(self.values_named)}")


# The tool result as the request file writes it, and with the call's arguments echoed in it
# as many tools report them (training shows both): shape name -> echoed.
SHAPES = {"as written": False, "arguments echoed": True}


def results_by_tool(paths: list[Path]) -> dict[str, tuple[Any, Template]]:
    """The tool result and confirmation of every one-tool section that has them."""
    out: dict[str, tuple[Any, Template]] = {}
    for f in (read_request_file(p) for p in paths):
        for s in f.sections:
            if s.kind == "tool" and s.result is not None and len(s.tools) == 1:
                out.setdefault(s.tools[0], s.result)
    return out


def written(value: Any) -> str:
    """A call's value as a confirmation writes it (whole numbers without a fraction)."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return value if isinstance(value, str) else json.dumps(value)


def expected_confirmation(confirmation: Template, arguments: dict[str, Any]) -> tuple[str, list[str]] | None:
    """The confirmation for these arguments and the values it names; None when it names an
    argument the call does not have."""
    names = {mk.argument for mk in confirmation.markers.values()}
    if not names <= set(arguments):
        return None
    values = {m: written(arguments[mk.argument]) for m, mk in confirmation.markers.items()}
    return fill_markers(confirmation.text, values), list(values.values())


def _plain(text: str) -> str:
    return re.sub(r"[\s.!]+$", "", text.strip()).casefold()


def confirmable(results: dict[str, tuple[Any, Template]], calls: list[dict]) -> bool:
    """Whether the request files give a result and a confirmation for this call list."""
    return (len(calls) == 1 and calls[0]["name"] in results
            and expected_confirmation(results[calls[0]["name"]][1], calls[0].get("arguments") or {}) is not None)


def check_confirmation(engine, tally: ConfirmationTally, results: dict[str, tuple[Any, Template]],
                       request: str, calls: list[dict], echo: bool = False) -> None:
    """Right after the engine listed `calls` (the expected ones, as the held-out file writes
    them): gives it the tool's result (with the arguments echoed when `echo`) and counts its
    answer."""
    if len(calls) != 1 or calls[0]["name"] not in results:
        return
    content, confirmation = results[calls[0]["name"]]
    arguments = calls[0].get("arguments") or {}
    expected = expected_confirmation(confirmation, arguments)
    if expected is None:
        return
    text, values = expected
    doc = engine.complete(json.dumps(echoed_result(content, arguments) if echo else content), 64)
    answer = (doc.get("reasoning") or "") if doc.get("type") == "respond" else ""
    exact = _plain(answer) == _plain(text)
    tally.checked += 1
    tally.exact += exact
    tally.values_named += all(v.casefold() in answer.casefold() for v in values)
    if not exact:
        tally.wrong.append((request, text, answer))
