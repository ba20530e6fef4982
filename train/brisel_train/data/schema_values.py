"""Argument schemas of the declared tools, as far as training data needs them: which values an
argument accepts, and how a value written in a request file becomes the call's JSON value."""

from __future__ import annotations

import json
import math
import re
from dataclasses import dataclass
from typing import Any


@dataclass
class Argument:
    name: str
    schema: dict[str, Any]
    required: bool

    @property
    def type(self) -> str:
        t = self.schema.get("type", "string")
        return t if isinstance(t, str) else "string"

    @property
    def enum(self) -> list[Any] | None:
        e = self.schema.get("enum")
        return e if isinstance(e, list) else None

    def value_of(self, text: str) -> Any:
        """The JSON value a written value stands for: numbers and booleans by the declared type,
        strings as written. Raises ValueError when the schema does not accept it."""
        value: Any = text
        if self.type in ("integer", "number"):
            try:
                value = int(text) if re.fullmatch(r"-?\d+", text) else float(text)
            except ValueError:
                raise ValueError(f"{text!r} is not a number") from None
            if self.type == "integer" and not isinstance(value, int):
                raise ValueError(f"{text!r} is not a whole number")
            if isinstance(value, float) and not math.isfinite(value):
                raise ValueError(f"{text!r} is not a finite number")
        elif self.type == "boolean":
            if text not in ("true", "false"):
                raise ValueError(f"{text!r} is not true or false")
            value = text == "true"
        self.check(value)
        return value

    def check(self, value: Any) -> None:
        if self.enum is not None and value not in self.enum:
            raise ValueError(f"{json.dumps(value)} is not one of {json.dumps(self.enum)}")
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            low, high = self.schema.get("minimum"), self.schema.get("maximum")
            if isinstance(low, (int, float)) and value < low:
                raise ValueError(f"{value} is below the minimum {low}")
            if isinstance(high, (int, float)) and value > high:
                raise ValueError(f"{value} is above the maximum {high}")
        if isinstance(value, str):
            pattern = self.schema.get("pattern")
            if isinstance(pattern, str) and re.search(pattern, value) is None:
                raise ValueError(f"{value!r} does not match the pattern {pattern}")
            if self.schema.get("format") == "date" and re.fullmatch(r"\d{4}-\d{2}-\d{2}", value) is None:
                raise ValueError(f"{value!r} is not a date written YYYY-MM-DD")


@dataclass
class Tool:
    name: str
    declaration: dict[str, Any]  # as declared (possibly wrapped as {"type": "function", ...})
    arguments: dict[str, Argument]
    description: str


def unwrapped(item: Any) -> dict[str, Any]:
    """A declaration without its {"type": "function", "function": ...} wrapper ({} for one
    that is not an object)."""
    inner = item.get("function", item) if isinstance(item, dict) else None
    return inner if isinstance(inner, dict) else {}


def tool_name(item: Any) -> str | None:
    name = unwrapped(item).get("name")
    return name if isinstance(name, str) else None


def read_tools(declarations: Any) -> dict[str, Tool]:
    """The tools of a declaration list by name. Raises ValueError on a list the engine would
    not read as declarations."""
    if not isinstance(declarations, list):
        raise ValueError("the tools file is not a JSON array of declarations")
    tools: dict[str, Tool] = {}
    for item in declarations:
        inner = unwrapped(item)
        if tool_name(item) is None:
            raise ValueError("a declaration without a name")
        parameters = inner.get("parameters", {})
        properties = parameters.get("properties", {}) if isinstance(parameters, dict) else {}
        required = parameters.get("required", []) if isinstance(parameters, dict) else []
        arguments = {
            name: Argument(name, schema if isinstance(schema, dict) else {}, name in required)
            for name, schema in (properties.items() if isinstance(properties, dict) else [])
        }
        tools[inner["name"]] = Tool(inner["name"], item, arguments, str(inner.get("description", "")))
    return tools
