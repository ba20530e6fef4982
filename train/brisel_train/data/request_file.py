"""Request files: the training data of one tool set, written by hand. A file names its tool
declarations, lists values per argument, and gives example requests with their values marked:

    tools smart_home.json
    context context.json
    values room: kitchen | bedroom | living room
    open room: place
    tool set_light
    reason: The user wants the {room} light {power}.
    result: {"status": "ok"} => The {room} light is {power} now.
      turn {power} the {room} lights
      dim the {room} light to {brightness} percent => power=on
    calls set_light + lock_door
      turn {power} the {room} light and lock the {door} door => lock_door.locked=true
    calls set_light + set_light
      lights on in the {set_light.room} and the {set_light#2.room} => set_light.power=on, set_light#2.power=on
    none
      what's the capital of {place}
    chat
      thanks => You're welcome.

Everything a request file says is checked against the declarations before any data is made;
each problem is reported as "FILE:LINE: what is wrong"."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .schema_values import Argument, Tool, read_tools
from .value_generators import GENERATORS

_MARKER = re.compile(r"\{([^{}]*)\}")
_KINDS = ("tool", "calls", "none", "chat")


class RequestFileError(ValueError):
    """A problem of a request file, with its place."""


@dataclass
class Marker:
    tool: str | None  # the tool of the call the value goes to; None in none/chat requests (a generator)
    argument: str  # argument name, or the generator's name without a tool
    call: int = 0  # which call of the section: a section may call one tool more than once


@dataclass
class Template:
    text: str  # as written, markers included
    line: int
    markers: dict[str, Marker]  # by marker text
    fixed: dict[tuple[int, str], Any] = field(default_factory=dict)  # (call, argument) -> value
    answer: str | None = None  # chat requests


@dataclass
class Section:
    kind: str  # "tool", "calls", "none" or "chat"
    tools: list[str]
    line: int
    templates: list[Template] = field(default_factory=list)
    reason: Template | None = None
    result: tuple[Any, Template] | None = None  # tool result content, confirmation

    @property
    def calls(self) -> list[str]:
        """How requests name the section's calls: a tool's name, and TOOL#K for its K-th call
        where the section calls it more than once."""
        return [t if self.tools[:i].count(t) == 0 else f"{t}#{self.tools[:i].count(t) + 1}"
                for i, t in enumerate(self.tools)]


@dataclass
class RequestFile:
    path: Path
    tools: dict[str, Tool] = field(default_factory=dict)
    context: Any = None
    values: dict[str, list[str]] = field(default_factory=dict)  # "arg" or "tool.arg"
    open: dict[str, str] = field(default_factory=dict)
    sections: list[Section] = field(default_factory=list)

    def value_source(self, tool: str, argument: str) -> tuple[list[str] | None, str | None]:
        """The listed values and the open generator of an argument (either may be None)."""
        key = f"{tool}.{argument}"
        listed = self.values.get(key, self.values.get(argument))
        generator = self.open.get(key, self.open.get(argument))
        arg = self.tools[tool].arguments[argument]
        if listed is None and generator is None:
            if arg.enum is not None:
                listed = [v if isinstance(v, str) else json.dumps(v) for v in arg.enum]
            elif arg.type in ("integer", "number"):
                generator = "number"
            elif arg.schema.get("format") == "date":
                generator = "date"
        return listed, generator


class _Reader:
    def __init__(self, path: Path):
        self.file = RequestFile(path)
        self.line = 0

    def fail(self, why: str) -> RequestFileError:
        return RequestFileError(f"{self.file.path}:{self.line}: {why}")

    def read(self, text: str) -> RequestFile:
        for self.line, raw in enumerate(text.splitlines(), start=1):
            stripped = raw.strip()
            if not stripped or stripped.startswith("#"):
                continue
            if raw[0] in " \t":
                self.template(stripped)
            else:
                self.directive(stripped)
        if not self.file.tools:
            self.line = 0
            raise self.fail("no `tools FILE` line")
        return self.file

    # -- directives ------------------------------------------------------------------------

    def directive(self, text: str) -> None:
        word, _, rest = text.partition(" ")
        rest = rest.strip()
        if word == "tools":
            self.read_tools(rest)
        elif word == "context":
            self.read_context(rest)
        elif word in ("values", "open"):
            self.value_line(word, rest)
        elif word in _KINDS:
            self.section(word, rest)
        elif word in ("reason:", "result:"):
            self.section_text(word, rest)
        else:
            raise self.fail(f"unknown line {word!r} (expected tools, context, values, open, tool, "
                            "calls, none, chat, reason: or result:, or an indented request)")

    def relative(self, name: str) -> Path:
        if not name:
            raise self.fail("a file name is missing")
        return self.file.path.parent / name

    def read_tools(self, name: str) -> None:
        if self.file.tools:
            raise self.fail("a second `tools` line")
        try:
            self.file.tools = read_tools(json.loads(self.relative(name).read_text(encoding="utf-8")))
        except (OSError, UnicodeDecodeError, json.JSONDecodeError, ValueError) as e:
            raise self.fail(f"cannot read the tools {name}: {e}") from None

    def read_context(self, name: str) -> None:
        try:
            text = self.relative(name).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as e:
            raise self.fail(f"cannot read the context {name}: {e}") from None
        try:
            self.file.context = json.loads(text)
        except json.JSONDecodeError:
            self.file.context = text.strip()  # free text

    def arguments_named(self, key: str) -> list[Argument]:
        tool, dot, name = key.partition(".")
        if dot:
            if tool not in self.file.tools:
                raise self.fail(f"unknown tool {tool}")
            found = [self.file.tools[tool].arguments[name]] if name in self.file.tools[tool].arguments else []
        else:
            found = [t.arguments[key] for t in self.file.tools.values() if key in t.arguments]
        if not found:
            raise self.fail(f"no declared tool has an argument {key}")
        return found

    def value_line(self, word: str, rest: str) -> None:
        self.need_tools()
        key, colon, values = rest.partition(":")
        key = key.strip()
        if not colon or not key:
            raise self.fail(f"expected `{word} ARGUMENT: ...`")
        arguments = self.arguments_named(key)
        if word == "open":
            generator = values.strip()
            if generator not in GENERATORS:
                raise self.fail(f"unknown generator {generator!r} (one of {', '.join(GENERATORS)})")
            self.file.open[key] = generator
            return
        items = [v.strip() for v in values.split("|")]
        if not all(items):
            raise self.fail("an empty value in the list")
        for value in items:
            for arg in arguments:
                self.check_value(arg, value)
        self.file.values[key] = items

    def check_value(self, arg: Argument, value: str) -> Any:
        try:
            return arg.value_of(value)
        except ValueError as e:
            raise self.fail(f"value {value!r} of {arg.name} is outside its schema: {e}") from None

    def need_tools(self) -> None:
        if not self.file.tools:
            raise self.fail("the `tools FILE` line must come first")

    def section(self, kind: str, rest: str) -> None:
        self.need_tools()
        names = [n.strip() for n in rest.split("+")] if rest else []
        expected = {"tool": (1, 1), "calls": (2, 8), "none": (0, 0), "chat": (0, 0)}[kind]
        if not expected[0] <= len(names) <= expected[1] or not all(names):
            raise self.fail({"tool": "expected `tool NAME`", "calls": "expected `calls NAME + NAME ...`",
                             "none": "`none` takes no names", "chat": "`chat` takes no names"}[kind])
        for name in names:
            if name not in self.file.tools:
                raise self.fail(f"unknown tool {name}")
        self.file.sections.append(Section(kind, names, self.line))

    def current(self) -> Section:
        if not self.file.sections:
            raise self.fail("a request outside any tool, calls, none or chat section")
        return self.file.sections[-1]

    def section_text(self, word: str, rest: str) -> None:
        section = self.current()
        if section.kind not in ("tool", "calls"):
            raise self.fail(f"`{word}` belongs to a tool or calls section")
        if word == "reason:":
            section.reason = self.parse_template(rest, section, allow_fixed=False)
            return
        content, arrow, answer = rest.partition("=>")
        try:
            result = json.loads(content)
        except json.JSONDecodeError as e:
            raise self.fail(f"the tool result is not JSON: {e}") from None
        if not arrow or not answer.strip():
            raise self.fail("expected `result: JSON => confirmation`")
        section.result = (result, self.parse_template(answer.strip(), section, allow_fixed=False))

    # -- requests --------------------------------------------------------------------------

    def template(self, text: str) -> None:
        section = self.current()
        if section.kind == "chat":
            request, arrow, answer = text.partition("=>")
            if not arrow or not answer.strip() or not request.strip():
                raise self.fail("a chat line is `request => answer`")
            t = self.parse_template(request.strip(), section, allow_fixed=False)
            t.answer = answer.strip()
        else:
            t = self.parse_template(text, section, allow_fixed=section.kind in ("tool", "calls"))
            self.check_complete(t, section)
        section.templates.append(t)

    def parse_template(self, text: str, section: Section, allow_fixed: bool) -> Template:
        words, arrow, fixed = text.partition("=>") if allow_fixed else (text, "", "")
        words = words.strip()
        if not words:
            raise self.fail("an empty request")
        self.check_braces(words)
        t = Template(words, self.line, {})
        for name in _MARKER.findall(words):
            if name in t.markers:
                raise self.fail(f"{{{name}}} is marked twice")
            t.markers[name] = self.resolve_marker(name, section)
        if arrow:
            for item in fixed.split(","):
                key, eq, value = item.partition("=")
                if not eq or not key.strip() or not value.strip():
                    raise self.fail(f"expected `argument=value` after =>, found {item.strip()!r}")
                call, argument = self.resolve_argument(key.strip(), section)
                if (call, argument) in t.fixed or any(m.call == call and m.argument == argument for m in t.markers.values()):
                    raise self.fail(f"{argument} of {section.calls[call]} is given twice")
                t.fixed[(call, argument)] = self.check_value(
                    self.file.tools[section.tools[call]].arguments[argument], value.strip())
        return t

    def check_braces(self, text: str) -> None:
        depth = 0
        for c in text:
            if c == "{":
                if depth:
                    raise self.fail("a marker inside a marker")
                depth = 1
            elif c == "}":
                if not depth:
                    raise self.fail("a } without its {")
                depth = 0
        if depth:
            raise self.fail("an unclosed marker {")

    def resolve_marker(self, name: str, section: Section) -> Marker:
        if section.kind in ("none", "chat"):
            if name not in GENERATORS:
                raise self.fail(f"{{{name}}}: a request that calls no tool marks generators only "
                                f"({', '.join(GENERATORS)})")
            return Marker(None, name)
        call, argument = self.resolve_argument(name, section)
        tool = section.tools[call]
        arg = self.file.tools[tool].arguments[argument]
        if arg.type == "boolean":
            raise self.fail(f"{{{name}}} is a boolean: give it after => ({argument}=true)")
        listed, generator = self.file.value_source(tool, argument)
        if listed is None and generator is None:
            raise self.fail(f"no values for {{{name}}}: add `values {argument}: ...` or `open {argument}: ...`")
        return Marker(tool, argument, call)

    def resolve_argument(self, name: str, section: Section) -> tuple[int, str]:
        """The call (its place in the section) and argument that `name` stands for: ARGUMENT
        where one call has it, TOOL.ARGUMENT, or TOOL#K.ARGUMENT for a tool's K-th call."""
        head, dot, argument = name.partition(".")
        if dot:
            if head not in section.calls:
                known = "a call" if "#" in head else "a tool"
                raise self.fail(f"{name}: {head} is not {known} of this section")
            call = section.calls.index(head)
            if argument not in self.file.tools[section.tools[call]].arguments:
                raise self.fail(f"marked value {name} is not an argument of {section.tools[call]}")
            return call, argument
        owners = [i for i, t in enumerate(section.tools) if name in self.file.tools[t].arguments]
        if not owners:
            raise self.fail(f"marked value {name} is not an argument of {' or '.join(dict.fromkeys(section.tools))}")
        if len(owners) > 1:
            raise self.fail(f"{name} is an argument of {' and '.join(section.calls[i] for i in owners)}: "
                            f"write {section.calls[owners[0]]}.{name}")
        return owners[0], name

    def check_complete(self, t: Template, section: Section) -> None:
        given = {(m.call, m.argument) for m in t.markers.values()} | set(t.fixed)
        for call, tool in enumerate(section.tools):
            for arg in self.file.tools[tool].arguments.values():
                if arg.required and (call, arg.name) not in given:
                    raise self.fail(f"the required argument {arg.name} of {section.calls[call]} is neither "
                                    "marked nor given after =>")


def read_request_file(path: str | Path) -> RequestFile:
    """Reads and checks a request file; RequestFileError names the file and line of a problem."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        raise RequestFileError(f"{path}: {e}") from None
    return _Reader(path).read(text)
