"""Call lists judged right or wrong, for the score head: single requests answered with their own
calls, or with calls made wrong the ways a small model gets them wrong (another value, a
flipped flag, another tool, a call where none was due). A wrong call list comes with the
reasoning that fits it, as a model that misread the request would write it, so the head has
to compare the call with the request itself."""

from __future__ import annotations

import copy
from typing import Any

from .expand import Expander, Request
from .request_file import RequestFile, Section, Template

_WRONG_KINDS = ("value", "value", "flag", "tool", "none")


def _other_value(e: Expander, f: RequestFile, r: Request) -> Request | None:
    """r with one marked value drawn again (another value the same source gives)."""
    markers = [(m, mk) for m, mk in r.template.markers.items() if mk.tool is not None]
    if not markers:
        return None
    marker, mk = e.rng.choice(markers)
    for _ in range(6):
        new = e.value(f, mk.tool, mk.argument, False)
        if new.casefold() != r.values[marker].casefold():
            break
    else:
        return None
    values = {**r.values, marker: new}
    calls = copy.deepcopy(r.calls)
    if calls:
        arg = f.tools[mk.tool].arguments[mk.argument]
        calls[mk.call]["arguments"][mk.argument] = new if arg.enum is None and arg.type == "string" else arg.value_of(new)
    return Request(r.text, calls, values, r.section, r.template)


def _flipped_flag(r: Request) -> Request | None:
    """r with an implied boolean turned round (lock where the request says unlock)."""
    flags = [(call, name) for (call, name), v in r.template.fixed.items() if isinstance(v, bool)]
    if not flags or not r.calls:
        return None
    call, name = flags[0]
    calls = copy.deepcopy(r.calls)
    calls[call]["arguments"][name] = not calls[call]["arguments"][name]
    return Request(r.text, calls, r.values, r.section, r.template)


def _pick(e: Expander, f: RequestFile, kinds: tuple[str, ...], unlike: Section | None) -> tuple[Section, Template] | None:
    sections = [s for s in f.sections if s.kind in kinds and (unlike is None or s.tools != unlike.tools)]
    if not sections:
        return None
    s = e.rng.choice(sections)
    return s, e.rng.choice(s.templates)


def judged_conversation(e: Expander) -> tuple[dict[str, Any], bool] | None:
    """One conversation of a single request and its call list, and whether the list is right."""
    f = e.rng.choice(e.files)
    picked = e.pick_section(f, False, ("tool", "calls"))
    if picked is None:
        return None
    section, template = picked
    r = e.request(f, section, template, values_held_out=False)
    needed = list(dict.fromkeys(section.tools))
    kind = "right" if e.rng.random() < 0.5 else e.rng.choice(_WRONG_KINDS)
    wrong: Request | None = r
    if kind == "value":
        wrong = _other_value(e, f, r)
    elif kind == "flag":
        wrong = _flipped_flag(r) or _other_value(e, f, r)
    elif kind in ("tool", "none"):
        other = _pick(e, f, ("tool",), section)
        text_of = _pick(e, f, ("none",), None) if kind == "none" else None
        if other is None or (kind == "none" and text_of is None):
            return None
        theirs = e.request(f, other[0], other[1], values_held_out=False)
        text = e.request(f, text_of[0], text_of[1], values_held_out=False).text if text_of else r.text
        wrong = Request(text, theirs.calls, theirs.values, other[0], other[1])
        kept = needed if kind == "tool" else []
        needed = kept + [n for n in dict.fromkeys(other[0].tools) if n not in kept]
    if wrong is None:
        return None
    turns = [{"role": "user", "text": wrong.text}] + e.reply(f, wrong)[:1]
    return e.conversation(f, needed, turns), kind == "right"


def judged_conversations(files: list[RequestFile], count: int, seed: int) -> list[tuple[dict[str, Any], bool]]:
    e = Expander(files, seed)
    out: list[tuple[dict[str, Any], bool]] = []
    for _ in range(count * 4):
        if len(out) >= count:
            break
        judged = judged_conversation(e)
        if judged is not None:
            out.append(judged)
    return out
