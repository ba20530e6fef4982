#!/usr/bin/python3
"""Independent check of the calls in result documents against the caller's declarations.

Reads JSON Lines, every text hex-encoded: {"id": str, "tools": hex, "documents": [hex...]}.
"tools" is the declarations array exactly as the caller passed it. For every document, each
call in "function_calls" and "suppressed_calls" must name a declared tool (its declared name)
and its "arguments" must validate with python3-jsonschema against that tool's "parameters",
with loose type names mapped to JSON Schema types (int -> integer, dict -> object, String ->
string, List<...> -> array, ...). Type names that map to nothing are left unconstrained.
Two declaration shapes that no value satisfies in JSON Schema are read by the engine's rules
(see RULES); the summary counts where. Prints one JSON line per defect, then a summary line.
"""

import json
import re
import sys

import jsonschema

TYPE_WORDS = {
    "char": "string", "string": "string", "str": "string", "character": "string",
    "bool": "boolean", "boolean": "boolean", "int": "integer", "integer": "integer",
    "long": "integer", "short": "integer", "byte": "integer", "biginteger": "integer",
    "float": "number", "double": "number", "decimal": "number", "bigdecimal": "number",
    "number": "number", "array": "array", "list": "array", "arraylist": "array", "set": "array",
    "tuple": "array", "object": "object", "dict": "object", "dictionary": "object",
    "map": "object", "hashmap": "object", "null": "null", "none": "null", "any": "string",
}
JSON_TYPES = {"string", "boolean", "integer", "number", "array", "object", "null"}


def map_type(text):
    if text.endswith("[]"):
        return "array"
    key = re.split(r"[<\[]", text, maxsplit=1)[0]
    key = re.sub(r"[ _-]", "", key).lower()
    mapped = TYPE_WORDS.get(key, text)
    return mapped if mapped in JSON_TYPES else None


# Declarations that no value can satisfy in JSON Schema, read by the engine's own rules; the
# validator adopts each rule (and counts where it did) instead of calling every call invalid.
RULES = {
    "enum decides over a contradicting type": 0,
    "required names without a declared property are not enforced": 0,
}


def fits_type(value, type_name):
    checks = {
        "string": lambda v: isinstance(v, str),
        "boolean": lambda v: isinstance(v, bool),
        "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
        "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
        "array": lambda v: isinstance(v, list),
        "object": lambda v: isinstance(v, dict),
        "null": lambda v: v is None,
    }
    return checks.get(type_name, lambda v: True)(value)


def adopt_engine_rules(schema):
    types = schema.get("type")
    types = [types] if isinstance(types, str) else types if isinstance(types, list) else None
    enum = schema.get("enum")
    if types and isinstance(enum, list) and enum and \
            not any(fits_type(v, t) for v in enum for t in types):
        del schema["type"]
        schema.pop("items", None)
        RULES["enum decides over a contradicting type"] += 1
    required = schema.get("required")
    if isinstance(required, list):
        declared = schema.get("properties") if isinstance(schema.get("properties"), dict) else {}
        kept = [r for r in required if r in declared]
        if len(kept) != len(required):
            schema["required"] = kept
            RULES["required names without a declared property are not enforced"] += 1


def mapped_schema(schema):
    """The schema with every "type" word mapped; unknown words drop the constraint."""
    if isinstance(schema, list):
        return [mapped_schema(s) for s in schema]
    if not isinstance(schema, dict):
        return schema
    out = {}
    for key, value in schema.items():
        if key == "type":
            if isinstance(value, str):
                mapped = map_type(value)
                if mapped is not None:
                    out[key] = mapped
            elif isinstance(value, list):
                mapped = [map_type(v) for v in value if isinstance(v, str)]
                if mapped and all(m is not None for m in mapped):
                    out[key] = mapped
            continue
        if key in ("properties", "$defs", "definitions", "patternProperties") and isinstance(value, dict):
            out[key] = {k: mapped_schema(v) for k, v in value.items()}
        else:
            out[key] = mapped_schema(value)
    adopt_engine_rules(out)
    return out


def declarations(text):
    tools = {}
    try:
        array = json.loads(text)
    except ValueError:
        return tools
    if not isinstance(array, list):
        return tools
    for element in array:
        if not isinstance(element, dict):
            continue
        decl = element
        if isinstance(element.get("function"), dict) and "name" not in element:
            decl = element["function"]
        name = decl.get("name")
        if isinstance(name, str) and name not in tools:
            params = decl.get("parameters")
            tools[name] = mapped_schema(params) if isinstance(params, dict) else {}
    return tools


def check(doc_text, tools):
    doc = json.loads(doc_text)
    for key in ("function_calls", "suppressed_calls"):
        calls = doc.get(key)
        if not isinstance(calls, list):
            return f"{key} is not an array"
        for call in calls:
            if not isinstance(call, dict) or list(call.keys()) != ["name", "arguments"]:
                return f"call shape {call!r}"
            if call["name"] not in tools:
                return f"undeclared tool {call['name']!r}"
            schema = tools[call["name"]]
            if "properties" not in schema and "type" not in schema:
                continue  # a bare map of parameters: only the names are checked
            errors = list(jsonschema.Draft202012Validator(schema).iter_errors(call["arguments"]))
            if errors:
                return f"{call['name']}: " + "; ".join(
                    f"{list(e.absolute_path)}: {e.message}" for e in errors[:3])
    return None


def main():
    documents = valid = 0
    for line in open(sys.argv[1], encoding="utf-8"):
        item = json.loads(line)
        tools = declarations(bytes.fromhex(item["tools"]).decode("utf-8", "replace"))
        for raw in item["documents"]:
            documents += 1
            text = bytes.fromhex(raw).decode("utf-8", "replace")
            try:
                problem = check(text, tools)
            except ValueError as e:
                problem = f"not JSON: {e}"
            if problem is None:
                valid += 1
            else:
                print(json.dumps({"id": item["id"], "problem": problem, "document": text}))
    print(json.dumps({"summary": {"documents": documents, "valid": valid, "rules": RULES}}))


if __name__ == "__main__":
    main()
