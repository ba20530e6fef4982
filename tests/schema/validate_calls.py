#!/usr/bin/python3
"""Independent check of call documents accepted by the call decoder.

Reads batches (JSON Lines, every text hex-encoded so any byte survives):
  {"tools": hex, "user_text": hex, "allowed": [hex...], "require_call": bool,
   "documents": [hex...]}
and validates each document with python3-jsonschema: the array shape, each tool name, and each
arguments object against the tool's "parameters" read the way the schema compiler reads them
(unhonoured keywords dropped, type words mapped, the compiler's own conventions added). This
reading is written here from the rules, not derived from the C++ code, so the two can disagree.

Failures that a listed rule of ours explains are counted under that rule; the rest are printed
as defects. Output: one JSON object per defect, then one summary object, on standard output.
"""

import json
import math
import re
import sys
from decimal import Decimal, InvalidOperation

import jsonschema
from jsonschema import validators

MAX_DEPTH = 32
NODE_BUDGET = 8192
MAX_ARRAY_ITEMS = 64
MAX_DOCUMENT_DEPTH = 64

FORMATS = {
    "date-time": r"^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})$",
    "email": r"^[^@ ]+@[^@ ]+[.][^@ ]+$",
    "uuid": r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$",
    "date": r"^[0-9]{4}-[0-9]{2}-[0-9]{2}$",
    "time": r"^[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?$",
    "ipv4": r"^[0-9]{1,3}([.][0-9]{1,3}){3}$",
    "ipv6": r"^[0-9A-Fa-f.]*:[0-9A-Fa-f.:]*$",
    "duration": r"^P([0-9]+W|([0-9]+Y)?([0-9]+M)?([0-9]+D)?(T([0-9]+H)?([0-9]+M)?([0-9]+([.][0-9]+)?S)?)?)$",
    "hostname": r"^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$",
}

TYPE_WORDS = {"number": "number", "float": "number", "integer": "integer", "boolean": "boolean",
              "string": "string", "array": "array", "object": "object", "dict": "object",
              "null": "null"}
TYPE_ORDER = ["number", "integer", "boolean", "string", "array", "object", "null"]

# Never argument names in a parameters object without "properties".
SCHEMA_KEYWORDS = {
    "$defs", "$id", "$ref", "$schema", "additionalProperties", "allOf", "anyOf", "const",
    "contains", "default", "definitions", "dependentRequired", "dependentSchemas",
    "description", "else", "enum", "examples", "exclusiveMaximum", "exclusiveMinimum",
    "format", "if", "items", "maxItems", "maxLength", "maximum", "minItems", "minLength",
    "minimum", "multipleOf", "not", "oneOf", "pattern", "patternProperties", "prefixItems",
    "properties", "propertyNames", "required", "then", "title", "type",
    "unevaluatedProperties", "uniqueItems"}


# ---- reading declarations: objects keep every member in order, numbers keep their text ----

class Members(list):
    """An object as its (key, value) pairs, duplicates included."""

    def first(self, key):
        for k, v in self:
            if k == key:
                return v
        return None


class NumText(str):
    """A number of the declaration, kept as its JSON text."""


def load_declarations(text):
    return json.loads(text, object_pairs_hook=Members, parse_float=NumText, parse_int=NumText)


def to_float(text):
    try:
        return float(text)
    except (ValueError, OverflowError):
        return math.inf if not text.startswith("-") else -math.inf


def read_count(text):
    digits = re.match(r"[0-9]*", text).group(0)
    return min(int(digits), 2**31 - 1) if digits else 0


def description_values(description):
    lower = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in description)
    if "e.g" in lower or "such as" in lower or "for example" in lower:
        return []

    def quoted(q):
        values, pos = [], 0
        while True:
            start = description.find(q, pos)
            if start < 0:
                break
            end = description.find(q, start + 1)
            if end < 0:
                break
            candidate = description[start + 1:end]
            if (not candidate or len(candidate.encode("utf-8", "surrogatepass")) > 19
                    or any(c in candidate for c in " \t\n")):
                return []
            if candidate not in values:
                values.append(candidate)
            pos = end + 1
        return values if len(values) >= 2 else []

    single = quoted("'")
    if single:
        return single
    phrases = ["options", "one of", "possible values", "allowed values", "valid values",
               "choices", "can be"]
    if any(p in lower for p in phrases):
        return quoted('"')
    return []


def new_node(name=""):
    return {"name": name, "type": "any", "required": False, "identifier": is_identifier(name),
            "strings": [], "numbers": [], "true": False, "false": False, "null": False,
            "min": None, "min_excl": False, "max": None, "max_excl": False, "multiple": 0.0,
            "min_length": -1, "max_length": -1, "patterns": [], "properties": [], "items": [],
            "alternatives": [], "min_items": -1, "max_items": -1, "unique": False,
            "has_properties": False}


def is_identifier(name):
    return name == "id" or (len(name.encode("utf-8", "surrogatepass")) >= 4 and name.endswith("_id"))


def has_values(n):
    return bool(n["strings"] or n["numbers"] or n["true"] or n["false"] or n["null"])


def read_value(value, into):
    if isinstance(value, str) and not isinstance(value, NumText):
        into["strings"].append(value)
    elif isinstance(value, NumText):
        into["numbers"].append(str(value))
    elif value is True:
        into["true"] = True
    elif value is False:
        into["false"] = True
    elif value is None:
        into["null"] = True
    else:
        return False
    return True


def in_bounds(n, v):
    if n["min"] is not None and not (v > n["min"] if n["min_excl"] else v >= n["min"]):
        return False
    if n["max"] is not None and not (v < n["max"] if n["max_excl"] else v <= n["max"]):
        return False
    if n["multiple"] > 0:
        q = v / n["multiple"]
        if not abs(q - round_half_away(q)) <= 1e-9:
            return False
    return True


def round_half_away(x):
    """C's round(): halves away from zero, exact for every double."""
    if math.isinf(x) or math.isnan(x):
        return x
    a = abs(x)
    r = math.floor(a)
    if a - r >= 0.5:
        r += 1
    return math.copysign(r, x)


PERCENT_NAMES = ["level", "brightness_level", "volume_level", "light_level", "dim_level",
                 "fan_level", "power_level", "volume"]


def name_ranges(n):
    name = n["name"]
    if name in PERCENT_NAMES or "brightness" in name or "percent" in name:
        n["min"], n["max"] = 0.0, 100.0
    elif name == "rating":
        n["min"], n["max"] = 1.0, 5.0
    elif any(p in name for p in ["minutes", "seconds", "hours", "duration", "count"]):
        n["min"] = 0.0
    else:
        return
    n["min_excl"] = n["max_excl"] = False


class Compiler:
    def __init__(self):
        self.budget = NODE_BUDGET
        self.definitions = None

    def take(self):
        if self.budget == 0:
            return False
        self.budget -= 1
        return True

    def properties_step(self, schema, node, depth):
        if depth > MAX_DEPTH or self.budget == 0:
            return
        required = properties = None
        for k, v in schema:
            if k == "required" and required is None and isinstance(v, list) and not isinstance(v, Members):
                required = v
            if k == "properties" and properties is None and isinstance(v, Members):
                properties = v
        if properties is not None:
            node["has_properties"] = True
            arguments = list(properties)
        else:
            arguments = [(k, v) for k, v in schema if k not in SCHEMA_KEYWORDS]
        seen = {p["name"] for p in node["properties"]}
        for key, value in arguments:
            if key in seen:
                continue
            seen.add(key)
            if not self.take():
                node["properties"] = []
                node["has_properties"] = False
                return
            argument = new_node(key)
            if isinstance(value, Members):
                self.schema_step(value, argument, depth + 1)
            for alt in argument["alternatives"]:
                alt["identifier"] = argument["identifier"]
            node["properties"].append(argument)
        if required is None:
            return
        for name in required:
            if isinstance(name, str) and not isinstance(name, NumText):
                for p in node["properties"]:
                    if p["name"] == name:
                        p["required"] = True

    def resolve(self, schema, depth):
        hops = 0
        while hops < MAX_DEPTH and self.definitions is not None:
            hops += 1
            reference = None
            for k, v in schema:
                if k == "$ref" and isinstance(v, str) and not isinstance(v, NumText):
                    reference = v
                    break
            if reference is None:
                break
            target = reference[reference.rfind("/") + 1:]
            found = None
            for k, v in self.definitions:
                if k == target and isinstance(v, Members):
                    found = v
                    break
            if found is None:
                break
            schema = found
            depth += 1
            if depth > MAX_DEPTH:
                return None, depth
        return schema, depth

    def combinators(self, schema, node, depth, words):
        for key, value in schema:
            if key not in ("allOf", "anyOf", "oneOf") or not isinstance(value, list) \
                    or isinstance(value, Members):
                continue
            objects = [e for e in value if isinstance(e, Members)]
            if key == "allOf":
                for e in objects:
                    if not self.take():
                        break
                    self.absorb(e, node, depth + 1, words)
                continue
            if len(objects) == 1:
                self.schema_step(objects[0], node, depth + 1)
                return True
            if len(objects) < 2:
                continue
            alternatives, out_of_budget = [], False
            for e in objects:
                if not self.take():
                    out_of_budget = True
                    break
                alt = new_node()
                self.schema_step(e, alt, depth + 1)
                alternatives.append(alt)
            if out_of_budget:
                continue
            if any(a["type"] == "any" and not a["properties"] and not a["alternatives"]
                   for a in alternatives):
                continue
            node["alternatives"].extend(alternatives)
        return False

    def keywords(self, schema, node, depth, words):
        bounds = {}
        const_value = enum_values = None
        for k, v in schema:
            is_num = isinstance(v, NumText)
            is_str = isinstance(v, str) and not is_num
            if k == "type" and is_str:
                word = TYPE_WORDS.get(v)
                if word is not None and not (node["type"] == "integer" and word == "number"):
                    node["type"] = word
            elif k == "type" and isinstance(v, list) and not isinstance(v, Members):
                words["type_set"], words["usable"] = [], True
                for e in v:
                    word = TYPE_WORDS.get(e) if isinstance(e, str) and not isinstance(e, NumText) else None
                    if word is None:
                        words["usable"] = False
                    else:
                        words["type_set"].append(word)
            elif k == "items" and isinstance(v, Members):
                if not self.take():
                    continue
                item = new_node()
                self.schema_step(v, item, depth + 1)
                node["items"].append(item)
            elif k == "properties" and isinstance(v, Members):
                self.properties_step(schema, node, depth)
            elif k == "required" and v is True:
                node["required"] = True
            elif k == "pattern" and is_str:
                node["patterns"].append(("pattern", v))
            elif k == "format" and is_str:
                if v in FORMATS:
                    node["patterns"].append(("format", FORMATS[v]))
            elif k == "description" and is_str:
                words["description"] = v
            elif k in ("minimum", "exclusiveMinimum", "maximum", "exclusiveMaximum") and is_num:
                bounds[k] = to_float(v)
            elif k in ("exclusiveMinimum", "exclusiveMaximum") and v is True:
                bounds[k + "Flag"] = True
            elif k == "multipleOf" and is_num:
                node["multiple"] = combined_step(node["multiple"], to_float(v))
            elif k in ("minLength", "maxLength", "minItems", "maxItems") and is_num \
                    and v[:1].isdigit():
                count = read_count(v)
                field = {"minLength": "min_length", "maxLength": "max_length",
                         "minItems": "min_items", "maxItems": "max_items"}[k]
                old = node[field]
                if old < 0:
                    node[field] = count
                else:
                    node[field] = max(old, count) if k.startswith("min") else min(old, count)
            elif k == "uniqueItems" and v is True:
                node["unique"] = True
            elif k == "const":
                value = new_node()
                if read_value(v, value):
                    const_value = value
            elif k == "enum" and isinstance(v, list) and not isinstance(v, Members):
                values = new_node()
                all_read = all([read_value(e, values) for e in v])
                if all_read and has_values(values):
                    enum_values = values
        # Each bound keyword is a separate constraint: the node keeps the tightest of them.
        lower = []
        if "minimum" in bounds:
            lower.append((bounds["minimum"], bounds.get("exclusiveMinimumFlag", False)))
        if "exclusiveMinimum" in bounds:
            lower.append((bounds["exclusiveMinimum"], True))
        upper = []
        if "maximum" in bounds:
            upper.append((bounds["maximum"], bounds.get("exclusiveMaximumFlag", False)))
        if "exclusiveMaximum" in bounds:
            upper.append((bounds["exclusiveMaximum"], True))
        for value, exclusive in lower:
            tighten(node, "min", value, exclusive, lambda a, b: a > b)
        for value, exclusive in upper:
            tighten(node, "max", value, exclusive, lambda a, b: a < b)
        if bounds.get("exclusiveMinimumFlag") and "minimum" not in bounds and node["min"] is not None:
            node["min_excl"] = True
        if bounds.get("exclusiveMaximumFlag") and "maximum" not in bounds and node["max"] is not None:
            node["max_excl"] = True
        values = enum_values
        if const_value is not None:
            values = common_values(values, const_value) if values is not None else const_value
        if values is None:
            return
        if words["enumerated"] or node["type"] == "enumeration":
            values = common_values(node, values)
        for f in ("strings", "numbers", "true", "false", "null"):
            node[f] = values[f]
        words["enumerated"] = True

    def absorb(self, schema, node, depth, words):
        if depth > MAX_DEPTH or self.budget == 0:
            return False
        schema, depth = self.resolve(schema, depth)
        if schema is None:
            return False
        if self.combinators(schema, node, depth, words):
            return False
        self.keywords(schema, node, depth, words)
        return True

    def schema_step(self, schema, node, depth):
        words = {"description": "", "type_set": None, "usable": False, "enumerated": False}
        if not self.absorb(schema, node, depth, words):
            return
        if not has_values(node) and not words["enumerated"] and node["type"] in ("any", "string"):
            node["strings"] = [v for v in description_values(words["description"])
                               if string_fits(node, v)]
        if node["min"] is not None or node["max"] is not None or node["multiple"] > 0:
            node["numbers"] = [v for v in node["numbers"] if in_bounds(node, to_float(v))]
        if has_values(node) or words["enumerated"]:
            node["type"] = "enumeration"
        elif node["type"] in ("number", "integer") and node["min"] is None and node["max"] is None:
            name_ranges(node)
        if node["type"] == "any" and words["type_set"] and words["usable"] \
                and not node["alternatives"] and not has_values(node):
            split_types(node, words["type_set"])
        flatten(node)


def string_fits(node, value):
    if node["min_length"] >= 0 and len(value) < node["min_length"]:
        return False
    if node["max_length"] >= 0 and len(value) > node["max_length"]:
        return False
    for _, p in node["patterns"]:
        try:
            if not re.search(p, value, re.ASCII):
                return False
        except re.error:
            pass
    return True


def common_values(a, b):
    both = new_node()
    both["strings"] = [v for v in a["strings"] if v in b["strings"]]
    both["numbers"] = [v for v in a["numbers"] if any(to_float(v) == to_float(w) for w in b["numbers"])]
    for f in ("true", "false", "null"):
        both[f] = a[f] and b[f]
    return both


def combined_step(old, step):
    if old <= 0:
        return step
    if step <= 0:
        return old
    big, small = max(old, step), min(old, step)
    q = big / small
    if abs(q - round_half_away(q)) <= 1e-9:
        return big
    if old == math.floor(old) and step == math.floor(step) and big < 1e15:
        return float(int(big) * int(small) // math.gcd(int(big), int(small)))
    return step


def tighten(node, field, value, exclusive, tighter):
    old = node[field]
    if old is None or tighter(value, old) or (value == old and exclusive):
        node[field] = value
        node[field + "_excl"] = exclusive


def split_types(node, types):
    if len(types) == 1:
        node["type"] = types[0]
        return
    for t in TYPE_ORDER:
        if t not in types:
            continue
        alt = new_node()
        alt["type"] = t
        alt["identifier"] = node["identifier"]
        if t in ("number", "integer"):
            for f in ("min", "min_excl", "max", "max_excl", "multiple"):
                alt[f] = node[f]
        elif t == "string":
            for f in ("min_length", "max_length", "patterns"):
                alt[f] = node[f]
        elif t == "array":
            for f in ("items", "min_items", "max_items", "unique"):
                alt[f] = node[f]
        elif t == "object":
            for f in ("properties", "has_properties"):
                alt[f] = node[f]
        node["alternatives"].append(alt)
    node.update({"min": None, "min_excl": False, "max": None, "max_excl": False, "multiple": 0.0,
                 "min_length": -1, "max_length": -1, "patterns": [], "items": [],
                 "min_items": -1, "max_items": -1, "unique": False, "properties": [],
                 "has_properties": False})


def own_constraints(n):
    return (n["type"] != "any" or has_values(n) or n["min"] is not None or n["max"] is not None
            or n["multiple"] > 0 or n["min_length"] >= 0 or n["max_length"] >= 0
            or n["patterns"] or n["properties"] or n["items"])


def flatten(node):
    while any(a["alternatives"] for a in node["alternatives"]):
        flat = []
        for a in node["alternatives"]:
            flat.extend(a["alternatives"] if a["alternatives"] else [a])
        node["alternatives"] = flat
    if node["alternatives"] and own_constraints(node):
        node["alternatives"] = []


def compile_tools(text):
    """(name, declares_parameters, root node) per tool, as the compiler reads the text."""
    tools = []
    try:
        array = load_declarations(text)
    except (ValueError, RecursionError):
        return tools
    if not isinstance(array, list) or isinstance(array, Members):
        return tools
    compiler = Compiler()
    for element in array:
        if not isinstance(element, Members):
            break
        name, declares, root = "", False, new_node()
        root["type"] = "object"
        for k, v in element:
            if k == "name" and isinstance(v, str) and not isinstance(v, NumText):
                name = v
            elif k == "parameters" and isinstance(v, Members):
                if not compiler.take():
                    continue
                compiler.definitions = None
                has_properties = False
                for pk, pv in v:
                    if pk in ("definitions", "$defs") and compiler.definitions is None \
                            and isinstance(pv, Members):
                        compiler.definitions = pv
                    has_properties = has_properties or pk == "properties"
                root = new_node()
                root["type"] = "object"
                compiler.properties_step(v, root, 1)
                declares = bool(root["properties"]) or has_properties
        if name:
            tools.append((name, declares, root))
    return tools


# ---- what the decoder enforces, as JSON Schema ----

def to_schema(n, user_text):
    s = {}
    if n["alternatives"]:
        s["anyOf"] = [to_schema(a, user_text) for a in n["alternatives"]]
        return s
    t = n["type"]
    if t == "enumeration":
        values = list(n["strings"]) + [Decimal(v) for v in n["numbers"]]
        values += [v for v, flag in ((True, n["true"]), (False, n["false"]), (None, n["null"])) if flag]
        s["enum"] = values
    elif t != "any":
        s["type"] = t
    if t in ("any", "number", "integer") and (t != "any" or n["min"] is not None
                                              or n["max"] is not None or n["multiple"] > 0):
        if n["min"] is not None:
            s["x-minimum"] = [n["min"], n["min_excl"]]
        if n["max"] is not None:
            s["x-maximum"] = [n["max"], n["max_excl"]]
        if n["multiple"] > 0:
            s["x-multiple-of"] = n["multiple"]
    if t in ("any", "string", "enumeration"):
        if n["min_length"] >= 0:
            s["minLength"] = n["min_length"]
        if n["max_length"] >= 0:
            s["maxLength"] = n["max_length"]
        if n["patterns"]:
            s["x-patterns"] = [p for _, p in n["patterns"]]
    array_frame = t == "array" or n["items"] or n["min_items"] >= 0 or n["max_items"] >= 0 \
        or n["unique"]
    if array_frame and t in ("any", "array"):
        if n["items"]:
            s["items"] = to_schema(n["items"][0], user_text)
        if n["min_items"] >= 0:
            s["minItems"] = n["min_items"]
        if n["max_items"] >= 0:
            s["maxItems"] = n["max_items"]
        if n["unique"]:
            s["uniqueItems"] = True
    if (n["properties"] or n["has_properties"]) and t in ("any", "object"):
        s["x-closed-object"] = True
        props = {}
        no_digits = user_text and not any("0" <= c <= "9" for c in user_text)
        for p in n["properties"]:
            if no_digits and p["identifier"] and p["type"] in ("number", "integer"):
                props[p["name"]] = False
            else:
                props[p["name"]] = to_schema(p, user_text)
        s["properties"] = props
        s["additionalProperties"] = False
        required = [p["name"] for p in n["properties"] if p["required"]]
        if required:
            s["required"] = required
    if n["identifier"] and user_text and t != "enumeration":
        s["x-in-user-text"] = user_text
    return s


# ---- the validator: JSON Schema keywords plus the checks named above ----

class Num(Decimal):
    """A number of a call document; keeps its JSON text."""


class Int(int):
    pass


class Obj(dict):
    duplicates = False


def object_hook(pairs):
    o = Obj()
    for k, v in pairs:
        if k in o:
            o.duplicates = True
        o[k] = v
    return o


def parse_float(s):
    try:
        n = Num(s)
    except InvalidOperation:
        # An exponent beyond what Decimal holds: clamp it, keeping the order of values.
        mantissa, _, exponent = s.lower().partition("e")
        e = max(min(int(exponent), 10**17), -10**17)
        n = Num(f"{mantissa}e{e}")
    n.text = s
    return n


def parse_int(s):
    n = Int(s)
    n.text = s
    return n


def number_value(instance, as_double):
    return float(instance) if as_double else Decimal(instance)


def make_validator(semantics):
    as_double = "doubles" in semantics
    tolerant = "tolerance" in semantics

    def is_number(instance):
        return isinstance(instance, (int, Decimal)) and not isinstance(instance, bool)

    def minimum(validator, value, instance, schema):
        if not is_number(instance):
            return
        bound, exclusive = value
        v = number_value(instance, as_double)
        b = bound if as_double else Decimal(repr(bound)) if math.isfinite(bound) else bound
        if (exclusive and not v > b) or (not exclusive and not v >= b):
            yield jsonschema.ValidationError(f"{instance} below {bound} (exclusive {exclusive})")

    def maximum(validator, value, instance, schema):
        if not is_number(instance):
            return
        bound, exclusive = value
        v = number_value(instance, as_double)
        b = bound if as_double else Decimal(repr(bound)) if math.isfinite(bound) else bound
        if (exclusive and not v < b) or (not exclusive and not v <= b):
            yield jsonschema.ValidationError(f"{instance} above {bound} (exclusive {exclusive})")

    def multiple_of(validator, m, instance, schema):
        if not is_number(instance):
            return
        if tolerant:
            q = float(instance) / m
            ok = abs(q - round_half_away(q)) <= 1e-9
        else:
            try:
                ok = Decimal(instance) % Decimal(repr(m)) == 0
            except InvalidOperation:
                ok = False
        if not ok:
            yield jsonschema.ValidationError(f"{instance} is not a multiple of {m}")

    def patterns(validator, pats, instance, schema):
        if not isinstance(instance, str):
            return
        for p in pats:
            try:
                found = re.search(p, instance, re.ASCII)
            except re.error:
                continue
            if not found:
                yield jsonschema.ValidationError(f"{instance!r} does not match {p!r}")

    def closed(validator, value, instance, schema):
        if isinstance(instance, Obj) and instance.duplicates:
            yield jsonschema.ValidationError("a property is named twice")

    def in_user_text(validator, user_text, instance, schema):
        if isinstance(instance, str):
            text = instance
        elif is_number(instance):
            text = instance.text
        else:
            return
        if text not in user_text:
            yield jsonschema.ValidationError(f"{text!r} is not in the user's text")

    return validators.extend(jsonschema.Draft202012Validator, {
        "x-minimum": minimum, "x-maximum": maximum, "x-multiple-of": multiple_of,
        "x-patterns": patterns, "x-closed-object": closed, "x-in-user-text": in_user_text,
    })


SEMANTICS = [((), None), (("doubles",), "numbers are read as doubles"),
             (("tolerance",), "multipleOf allows a quotient 1e-9 off an integer"),
             (("doubles", "tolerance"), "numbers are read as doubles")]
VALIDATORS = [(make_validator(s), rule) for s, rule in SEMANTICS]


def depth_of(value):
    if isinstance(value, dict):
        return 1 + max((depth_of(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((depth_of(v) for v in value), default=0)
    return 0


def longest_array(value):
    if isinstance(value, dict):
        return max((longest_array(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return max([len(value)] + [longest_array(v) for v in value])
    return 0


def check_document(raw, batch, schemas):
    """None when valid, else (rule or None, message)."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return None, f"not UTF-8: {e}"
    try:
        doc = json.loads(text, object_pairs_hook=object_hook, parse_float=parse_float,
                         parse_int=parse_int)
    except (ValueError, RecursionError) as e:
        return None, f"not JSON: {e}"
    if text != text.strip() or any(c in text for c in "\n\r\t"):
        pass  # white space inside strings is fine; the decoder refuses it elsewhere
    if not isinstance(doc, list):
        return None, "not an array"
    if batch["require_call"] and not doc:
        return None, "empty list although a call is required"
    if depth_of(doc) > MAX_DOCUMENT_DEPTH:
        return None, "nested deeper than the JSON reader accepts"
    for call in doc:
        if not isinstance(call, dict) or list(call.keys()) != ["name", "arguments"]:
            return None, f"call shape {call!r}"
        name = call["name"]
        if not isinstance(name, str) or name not in schemas:
            return None, f"unknown tool {name!r}"
        if batch["allowed"] and name not in batch["allowed"]:
            return None, f"tool {name!r} not allowed"
        arguments = call["arguments"]
        if not isinstance(arguments, dict):
            return None, "arguments not an object"
        if longest_array(arguments) > MAX_ARRAY_ITEMS:
            return None, "an array longer than the 64-item guard"
        schema = schemas[name]
        errors = None
        for validator_class, rule in VALIDATORS:
            found = list(validator_class(schema).iter_errors(arguments))
            if not found:
                if rule is None:
                    break
                return rule, errors
            if errors is None:
                errors = "; ".join(f"{list(e.absolute_path)}: {e.message}" for e in found[:3])
        else:
            return None, f"{name}: {errors}"
    return "valid", None


def main():
    counts = {"batches": 0, "documents": 0, "valid": 0, "defects": 0, "rules": {}}
    for line in open(sys.argv[1], encoding="ascii"):
        item = json.loads(line)
        batch = {
            "tools": bytes.fromhex(item["tools"]).decode("utf-8", "surrogatepass"),
            "user_text": bytes.fromhex(item["user_text"]).decode("utf-8", "replace"),
            "allowed": [bytes.fromhex(a).decode("utf-8", "replace") for a in item["allowed"]],
            "require_call": item["require_call"],
        }
        counts["batches"] += 1
        schemas = {}
        for name, declares, root in compile_tools(batch["tools"]):
            if name in schemas:
                continue  # the decoder calls the first tool of a name
            schemas[name] = to_schema(root, batch["user_text"]) if declares else {}
        for index, raw_hex in enumerate(item["documents"]):
            counts["documents"] += 1
            raw = bytes.fromhex(raw_hex)
            rule, message = check_document(raw, batch, schemas)
            if rule == "valid":
                counts["valid"] += 1
            elif rule is not None:
                counts["rules"][rule] = counts["rules"].get(rule, 0) + 1
            else:
                counts["defects"] += 1
                if counts["defects"] <= 50:
                    print(json.dumps({"defect": message, "document": raw.decode("utf-8", "replace"),
                                      "tools": batch["tools"][:2000], "id": item.get("id", "")}))
    print(json.dumps({"summary": counts}))


if __name__ == "__main__":
    main()
