// Compiling declarations into schema trees: tool list, properties, keywords, combinators,
// $ref, kinds and the conventions of value lists and name ranges.

#include "schema/tool_schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/number_text.h"
#include "schema/schema_keywords.h"
#include "schema/schema_text.h"

namespace brisel {
namespace {

// What one schema step gathers across the schema objects it reads (the schema itself and its
// allOf parts) before the node is finished.
struct SchemaWords {
  std::string description;
  // Filled from a "type" that is a list; a later list replaces an earlier one. It is kept apart
  // from the node's type because the split into alternatives has to wait until all constraints are
  // known.
  std::optional<std::vector<SchemaType>> type_set;
  // One unknown word turns the whole list off, so ["string", "foo"] does not split the node.
  bool type_set_usable = false;
  bool enumerated = false;  // an enum or const was read, even if no value survived
};

// One instance serves all tools of a declaration text. Schemas are passed around as byte offsets
// into `text` and not as parsed objects, so a schema reached twice through $ref is read again each
// time.
struct Compiler {
  std::string_view text;
  // Shared by all tools and never refilled. Each parameters object, argument, items schema, allOf
  // part and anyOf/oneOf alternative takes one, which bounds the tree even when definitions fan
  // out within the depth limit.
  int budget = kSchemaNodeBudget;
  size_t definitions = std::string_view::npos;  // the current tool's $defs object

  bool take_budget() {
    if (budget == 0) return false;
    --budget;
    return true;
  }

  // The methods call each other recursively: schema_step runs absorb and then finish, absorb runs
  // combinators and then keyword_pass, and those two come back to schema_step, absorb or
  // properties_step for nested schemas with a greater depth.
  void properties_step(size_t schema, SchemaNode& node, int depth);
  void schema_step(size_t schema, SchemaNode& node, int depth);
  bool absorb(size_t schema, SchemaNode& node, int depth, SchemaWords& words);
  void keyword_pass(size_t schema, SchemaNode& node, int depth, SchemaWords& words);
  void combinators(size_t schema, SchemaNode& node, int depth, SchemaWords& words,
                   bool& single_alternative);
};

// Fixes the order of the alternatives made from a type list, whatever order the schema used:
// ["null", "string"] gives String first, then Null.
constexpr SchemaType kTypeOrder[] = {SchemaType::Number, SchemaType::Integer, SchemaType::Boolean,
                                     SchemaType::String, SchemaType::Array,   SchemaType::Object,
                                     SchemaType::Null};

// Accepts "float" and "dict" besides the JSON Schema words. For any other word the result is
// empty, and a single "type" then leaves the node's type as it was.
std::optional<SchemaType> type_word(std::string_view word) {
  if (word == "number" || word == "float") return SchemaType::Number;
  if (word == "integer") return SchemaType::Integer;
  if (word == "boolean") return SchemaType::Boolean;
  if (word == "string") return SchemaType::String;
  if (word == "array") return SchemaType::Array;
  if (word == "object" || word == "dict") return SchemaType::Object;
  if (word == "null") return SchemaType::Null;
  return std::nullopt;
}

bool is_identifier_name(std::string_view name) {
  if (name == "id") return true;
  // The size test keeps the bare suffix "_id" out and holds before substr subtracts 3. "user_id"
  // passes, while "userId" and "paid" do not.
  return name.size() >= 4 && name.substr(name.size() - 3) == "_id";
}

bool starts_number(char c) { return (c >= '0' && c <= '9') || c == '-'; }

double read_number(std::string_view token) { return parse_double_prefix(token).value; }

// Leading decimal digits, saturating at INT32_MAX.
int32_t read_count(std::string_view token) {
  // The value is capped after every digit, so the next multiplication by ten stays far inside
  // int64_t however long the token is. Reading stops at the first other character: "2.5" gives 2.
  int64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') break;
    value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<int32_t>(value);
}

// The patterns check the shape and not the ranges of the fields: "2024-99-99" matches "date". They
// are anchored at both ends because a pattern search would otherwise accept a match inside a
// longer string.
constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
    {"date-time",
     "^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]"
     "{"
     "2})$"},
    {"email", "^[^@ ]+@[^@ ]+[.][^@ ]+$"},
    {"uuid", "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"},
    {"date", "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},
    {"time", "^[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?$"},
    {"ipv4", "^[0-9]{1,3}([.][0-9]{1,3}){3}$"},
    {"ipv6", "^[0-9A-Fa-f.]*:[0-9A-Fa-f.:]*$"},
    {"duration",
     "^P([0-9]+W|([0-9]+Y)?([0-9]+M)?([0-9]+D)?(T([0-9]+H)?([0-9]+M)?([0-9]+([.][0-9]+)?S)?)?)$"},
    {"hostname",
     "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*"
     "$"},
};

// A format's compiled pattern, compiled once per process.
const PatternProgram* format_pattern(std::string_view format) {
  // The static vector is initialized on the first call and not changed afterwards, so the returned
  // pointers stay good for later calls. Its entries stand in the order of kFormats, which lets one
  // index serve both. An unknown format or an invalid program gives nullptr.
  static const std::vector<PatternProgram> compiled = [] {
    std::vector<PatternProgram> programs;
    for (const auto& [name, pattern] : kFormats) programs.push_back(compile_pattern(pattern));
    return programs;
  }();
  for (size_t i = 0; i < std::size(kFormats); ++i) {
    if (kFormats[i].first == format && compiled[i].valid) return &compiled[i];
  }
  return nullptr;
}

// Reads a const/enum element into the value set; false when it is of no accepted kind.
bool read_value(std::string_view text, size_t pos, SchemaNode& into) {
  const char c = char_at(text, pos);
  if (c == '"') {
    std::string value;
    if (!read_json_string(text, pos, value)) return false;
    into.string_values.push_back(std::move(value));
    return true;
  }
  if (starts_number(c)) {
    // The number is kept as the text it was written in, so "1.0" stays "1.0"; it is parsed again
    // wherever its value matters.
    into.number_values.emplace_back(number_token(text, pos));
    return true;
  }
  const std::string_view rest = text.substr(pos);
  // The assignment is also the result: it sets the flag and returns true.
  if (rest.starts_with("true")) return into.allow_true = true;
  if (rest.starts_with("false")) return into.allow_false = true;
  if (rest.starts_with("null")) return into.allow_null = true;
  return false;
}

// The values of `a` that `b` also allows (numbers compared by value), in `a`'s order. Looked
// up in a set and a sorted list: enum lists of declarations can be long.
SchemaNode common_values(const SchemaNode& a, const SchemaNode& b) {
  SchemaNode both;
  const std::unordered_set<std::string_view> strings(b.string_values.begin(),
                                                     b.string_values.end());
  // The result keeps the spelling of `a` as well as its order: with "1.0" in `a` and "1" in `b`,
  // "1.0" is what remains.
  for (const std::string& s : a.string_values) {
    if (strings.contains(s)) both.string_values.push_back(s);
  }
  std::vector<double> numbers;  // a NaN equals nothing, so it is left out
  for (const std::string& m : b.number_values) {
    const double v = read_number(m);
    if (!std::isnan(v)) numbers.push_back(v);
  }
  std::sort(numbers.begin(), numbers.end());
  for (const std::string& n : a.number_values) {
    const double v = read_number(n);
    if (!std::isnan(v) && std::binary_search(numbers.begin(), numbers.end(), v)) {
      both.number_values.push_back(n);
    }
  }
  both.allow_true = a.allow_true && b.allow_true;
  both.allow_false = a.allow_false && b.allow_false;
  both.allow_null = a.allow_null && b.allow_null;
  return both;
}

// Only the listed values are replaced; the node's bounds, lengths and patterns stay, because
// finish() still filters the values by them.
void replace_values(SchemaNode& node, SchemaNode&& from) {
  node.string_values = std::move(from.string_values);
  node.number_values = std::move(from.number_values);
  node.allow_true = from.allow_true;
  node.allow_false = from.allow_false;
  node.allow_null = from.allow_null;
}

// Every bound keyword is a constraint of its own, so a node keeps the tightest of those it
// meets (minimum and exclusiveMinimum together, or one per allOf part).
void tighten_minimum(SchemaNode& node, double v, bool exclusive) {
  // At equal values the exclusive bound is the tighter one: after an inclusive 3, an exclusive 3
  // takes over, but not the other way round. The order in which bounds arrive therefore does not
  // change the outcome.
  if (!node.has_minimum || v > node.minimum || (v == node.minimum && exclusive)) {
    node.has_minimum = true;
    node.minimum = v;
    node.exclusive_minimum = exclusive;
  }
}

void tighten_maximum(SchemaNode& node, double v, bool exclusive) {
  if (!node.has_maximum || v < node.maximum || (v == node.maximum && exclusive)) {
    node.has_maximum = true;
    node.maximum = v;
    node.exclusive_maximum = exclusive;
  }
}

// Two steps together: the larger when it is a multiple of the smaller, the least common
// multiple of two integers, else the later one.
double combined_step(double old_step, double step) {
  // A step of zero or less counts as no step, so the other one is returned unchanged.
  if (old_step <= 0.0) return step;
  if (step <= 0.0) return old_step;
  const double big = std::max(old_step, step), small = std::min(old_step, step);
  const double q = big / small;
  // The tolerance absorbs rounding in the division: 0.3 / 0.1 comes out slightly below 3 in
  // doubles and must still count as a multiple.
  if (std::fabs(q - std::round(q)) <= 1e-9) return big;
  if (old_step == std::floor(old_step) && step == std::floor(step) && big < 1e15) {
    // Euclid's algorithm leaves the greatest common divisor in a. For 4 and 6 the pair runs (6,
    // 4), (4, 2), (2, 0), and 6 / 2 * 4 gives 12. Dividing before multiplying keeps the
    // intermediate value small.
    double a = big, b = small;
    while (b > 0.0) {
      const double r = std::fmod(a, b);
      a = b;
      b = r;
    }
    return big / a * small;
  }
  return step;
}

void tighten_count(int32_t& field, int32_t count, bool lower) {
  // A negative field is one not set yet, so the first count is taken as it is. After that a lower
  // limit can only grow and an upper limit can only shrink.
  if (field < 0) {
    field = count;
  } else {
    field = lower ? std::max(field, count) : std::min(field, count);
  }
}

// number and integer together are integer; any other pair cannot both hold, and the later
// word is kept.
void combine_type(SchemaNode& node, SchemaType t) {
  if (node.type == SchemaType::Integer && t == SchemaType::Number) return;
  node.type = t;
}

// finish() calls this only for number and integer nodes with neither bound declared, so a range
// from the name never overrides one from the schema. The tests run in order, percent before rating
// before count: "brightness_duration" gets 0 to 100.
void apply_name_ranges(SchemaNode& node) {
  static constexpr std::string_view kPercentNames[] = {
      "level",     "brightness_level", "volume_level", "light_level",
      "dim_level", "fan_level",        "power_level",  "volume"};
  static constexpr std::string_view kCountParts[] = {"minutes", "seconds", "hours", "duration",
                                                     "count"};
  const std::string_view name = node.name;
  auto contains = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
  bool percent = contains("brightness") || contains("percent");
  for (std::string_view n : kPercentNames) percent = percent || name == n;
  bool count = false;
  // Parts match anywhere in the name, so "retry_count" and "discount" both get a minimum of 0 and
  // no maximum.
  for (std::string_view part : kCountParts) count = count || contains(part);
  if (percent) {
    node.has_minimum = node.has_maximum = true;
    node.minimum = 0.0;
    node.maximum = 100.0;
  } else if (name == "rating") {
    node.has_minimum = node.has_maximum = true;
    node.minimum = 1.0;
    node.maximum = 5.0;
  } else if (count) {
    node.has_minimum = true;
    node.minimum = 0.0;
  } else {
    return;
  }
  node.exclusive_minimum = node.exclusive_maximum = false;
}

// One node per listed type, each taking the constraints of its kind from `node`.
void split_type_set(SchemaNode& node, const std::vector<SchemaType>& types) {
  // With a single type no alternatives are needed, and the node keeps its constraints where they
  // are.
  if (types.size() == 1) {
    node.type = types[0];
    return;
  }
  for (SchemaType t : kTypeOrder) {
    bool listed = false;
    // A type listed twice still makes one alternative, as the outer loop runs over kTypeOrder and
    // not over the list.
    for (SchemaType u : types) listed = listed || u == t;
    if (!listed) continue;
    SchemaNode alt;
    alt.type = t;
    alt.is_identifier = node.is_identifier;
    if (t == SchemaType::Number || t == SchemaType::Integer) {
      alt.has_minimum = node.has_minimum;
      alt.has_maximum = node.has_maximum;
      alt.exclusive_minimum = node.exclusive_minimum;
      alt.exclusive_maximum = node.exclusive_maximum;
      alt.minimum = node.minimum;
      alt.maximum = node.maximum;
      alt.multiple_of = node.multiple_of;
    } else if (t == SchemaType::String) {
      alt.min_length = node.min_length;
      alt.max_length = node.max_length;
      alt.patterns = node.patterns;
    } else if (t == SchemaType::Array) {
      alt.items = node.items;
      alt.min_items = node.min_items;
      alt.max_items = node.max_items;
      alt.unique_items = node.unique_items;
    } else if (t == SchemaType::Object) {
      alt.properties = node.properties;
      alt.has_properties = node.has_properties;
    }
    node.alternatives.push_back(std::move(alt));
  }
  // The constraints now live in the alternatives and must leave the node: flatten_alternatives()
  // runs next and drops the alternatives of a node that has constraints of its own.
  node.has_minimum = node.has_maximum = node.exclusive_minimum = node.exclusive_maximum = false;
  node.minimum = node.maximum = node.multiple_of = 0.0;
  node.min_length = node.max_length = -1;
  node.patterns.clear();
  node.items.clear();
  node.min_items = node.max_items = -1;
  node.unique_items = false;
  node.properties.clear();
  node.has_properties = false;
}

// Decides in flatten_alternatives() whether a node's alternatives are kept. Item counts,
// uniqueness and an empty "properties" object do not count here.
bool has_own_constraints(const SchemaNode& n) {
  return n.type != SchemaType::Any || n.has_values() || n.has_minimum || n.has_maximum ||
         n.multiple_of > 0.0 || n.min_length >= 0 || n.max_length >= 0 || !n.patterns.empty() ||
         !n.properties.empty() || !n.items.empty();
}

void flatten_alternatives(SchemaNode& node) {
  // Each pass lifts one level of nesting, until no alternative has alternatives left: A or (B or
  // C) becomes A, B, C in the same order.
  for (bool nested = true; nested;) {
    nested = false;
    std::vector<SchemaNode> flat;
    for (SchemaNode& alt : node.alternatives) {
      if (alt.alternatives.empty()) {
        flat.push_back(std::move(alt));
        continue;
      }
      nested = true;
      for (SchemaNode& inner : alt.alternatives) flat.push_back(std::move(inner));
    }
    node.alternatives = std::move(flat);
  }
  // A node ends up with either alternatives or constraints of its own. Where it has both, its own
  // constraints are kept.
  if (!node.alternatives.empty() && has_own_constraints(node)) node.alternatives.clear();
}

bool string_fits(const SchemaNode& node, std::string_view value) {
  int64_t chars = 0;
  // Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx; a
  // two-byte letter such as é adds one.
  for (char c : value) chars += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  if (node.min_length >= 0 && chars < node.min_length) return false;
  if (node.max_length >= 0 && chars > node.max_length) return false;
  for (const PatternProgram& p : node.patterns) {
    if (!pattern_search(p, value)) return false;
  }
  return true;
}

// Description values, the number-value filter, the kind, name ranges and type lists: run once
// per schema step, after every keyword of the schema and its allOf parts has been read.
void finish(SchemaNode& node, const SchemaWords& words) {
  // Values found in the description stand in only where no enum or const was read and the type
  // leaves strings possible. They are added before the filters, so they must pass the lengths and
  // patterns too. If none passes, the node keeps its type and does not become an enumeration.
  if (!node.has_values() && !words.enumerated &&
      (node.type == SchemaType::Any || node.type == SchemaType::String)) {
    node.string_values = description_values(words.description);
  }
  // A listed string the lengths or patterns refuse could never be written out.
  std::erase_if(node.string_values,
                [&node](const std::string& v) { return !string_fits(node, v); });
  if (node.has_minimum || node.has_maximum || node.multiple_of > 0.0) {
    std::vector<std::string> kept;
    // With an enum of 1, 5 and 20 and a maximum of 10, this keeps 1 and 5 in their order.
    for (std::string& v : node.number_values) {
      if (within_bounds(node, read_number(v))) kept.push_back(std::move(v));
    }
    node.number_values = std::move(kept);
  }
  // An enum or const whose every value was filtered out leaves an enumeration of nothing: no
  // value fits, rather than every value.
  if (node.has_values() || words.enumerated) {
    node.type = SchemaType::Enumeration;
  } else if ((node.type == SchemaType::Number || node.type == SchemaType::Integer) &&
             !node.has_minimum && !node.has_maximum) {
    apply_name_ranges(node);
  }
  // A node with values has become an Enumeration by now and no longer gets here as Any.
  // Alternatives from anyOf or oneOf likewise take precedence over the type list.
  if (node.type == SchemaType::Any && words.type_set && words.type_set_usable &&
      !words.type_set->empty() && node.alternatives.empty() && !node.has_values()) {
    split_type_set(node, *words.type_set);
  }
  // Runs last because both the combinators and the type split add alternatives, and the node's
  // final type decides whether they stay.
  flatten_alternatives(node);
}

void Compiler::properties_step(size_t schema, SchemaNode& node, int depth) {
  if (depth > kMaxSchemaDepth || budget == 0) return;
  size_t required = std::string_view::npos;
  size_t properties = std::string_view::npos;
  const std::vector<TextMember> members = object_members(text, schema);
  for (const TextMember& m : members) {
    // Only the first "required" list and the first "properties" object count. A "required" of
    // another kind, such as true, is left to keyword_pass.
    if (m.key == "required" && required == std::string_view::npos &&
        char_at(text, m.value) == '[') {
      required = m.value;
    }
    if (m.key == "properties" && properties == std::string_view::npos &&
        char_at(text, m.value) == '{') {
      properties = m.value;
    }
  }
  std::vector<TextMember> arguments;
  if (properties != std::string_view::npos) {
    node.has_properties = true;
    arguments = object_members(text, properties);
  } else {
    // Without "properties" the object is read as a bare map: in {"type": "object", "city": {...}}
    // only "city" becomes an argument, as "type" is a schema keyword.
    for (const TextMember& m : members) {
      if (!is_schema_keyword(m.key)) arguments.push_back(m);
    }
  }
  std::unordered_set<std::string> seen;
  // Properties already on the node, for example from an allOf part read earlier, take part in the
  // check, so their definitions win over later ones of the same name.
  for (const SchemaNode& p : node.properties) seen.insert(p.name);
  for (const TextMember& a : arguments) {
    if (!seen.insert(a.key).second) continue;  // the first argument of a name wins
    if (!take_budget()) {
      // When the budget runs out the whole property set is dropped, since a partial set would look
      // like a complete object that lacks some arguments.
      node.properties.clear();
      node.has_properties = false;
      return;
    }
    SchemaNode argument;
    argument.name = a.key;
    argument.is_identifier = is_identifier_name(a.key);
    // A member whose value is not an object still becomes an argument, with its name and no
    // constraints.
    if (char_at(text, a.value) == '{') schema_step(a.value, argument, depth + 1);
    // Alternatives are compiled without knowing the argument's name, so the identifier mark is
    // handed down here.
    for (SchemaNode& alt : argument.alternatives) alt.is_identifier = argument.is_identifier;
    node.properties.push_back(std::move(argument));
  }
  if (required == std::string_view::npos) return;
  // This comes after all arguments are in place and looks through every property of the node,
  // including those of earlier allOf parts. Names without a matching property are ignored.
  for (size_t element : array_elements(text, required)) {
    std::string name;
    if (!read_json_string(text, element, name)) continue;
    for (SchemaNode& p : node.properties) {
      if (p.name == name) p.required = true;
    }
  }
}

void Compiler::combinators(size_t schema, SchemaNode& node, int depth, SchemaWords& words,
                           bool& single_alternative) {
  for (const TextMember& m : object_members(text, schema)) {
    const bool any_of = m.key == "anyOf" || m.key == "oneOf";
    if ((m.key != "allOf" && !any_of) || char_at(text, m.value) != '[') continue;
    std::vector<size_t> objects;
    for (size_t e : array_elements(text, m.value)) {
      // Elements that are not objects are left out before counting, so an anyOf of true and one
      // object is handled as a single alternative.
      if (char_at(text, e) == '{') objects.push_back(e);
    }
    if (m.key == "allOf") {
      // Each part adds its keywords to this node; every nested part counts as a level, so a
      // definition that refers to itself through a combinator ends at the depth limit.
      for (size_t e : objects) {
        if (!take_budget()) break;
        // The parts share `words` with the enclosing schema and are not finished one by one;
        // finish() runs once, over everything gathered. The result is not needed, because a part
        // that stops early does not keep the next ones from being read.
        absorb(e, node, depth + 1, words);
      }
      continue;
    }
    if (objects.size() == 1) {
      // The only alternative is compiled straight into this node, and schema_step() finishes it
      // there. The flag makes absorb() return false, so that neither keyword_pass nor a second
      // finish() follows.
      schema_step(objects[0], node, depth + 1);
      single_alternative = true;
      return;
    }
    if (objects.size() < 2) continue;
    std::vector<SchemaNode> alternatives;
    bool out_of_budget = false;
    for (size_t e : objects) {
      if (!take_budget()) {
        out_of_budget = true;
        break;
      }
      SchemaNode alt;
      schema_step(e, alt, depth + 1);
      alternatives.push_back(std::move(alt));
    }
    // A shortened list would refuse values that the unread alternatives allow, so the whole list
    // is dropped and adds no constraint.
    if (out_of_budget) continue;
    bool unconstrained = false;
    for (const SchemaNode& alt : alternatives) {
      // An alternative left at type Any, with neither properties nor alternatives, is taken to
      // accept every value. A choice that includes it restricts nothing, so the list is skipped.
      unconstrained = unconstrained || (alt.type == SchemaType::Any && alt.properties.empty() &&
                                        alt.alternatives.empty());
    }
    if (unconstrained) continue;
    for (SchemaNode& alt : alternatives) node.alternatives.push_back(std::move(alt));
  }
}

void Compiler::keyword_pass(size_t schema, SchemaNode& node, int depth, SchemaWords& words) {
  // Bounds of this object, applied after the pass: a later member of the same key replaces
  // an earlier one, distinct keys all hold.
  std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum;
  bool minimum_flag = false, maximum_flag = false;  // exclusiveMinimum/Maximum: true
  // Held back until all members are read, because const and enum may come in either order and must
  // be intersected with each other first.
  std::optional<SchemaNode> const_value, enum_values;
  for (const TextMember& m : object_members(text, schema)) {
    const std::string& k = m.key;
    const char c = char_at(text, m.value);
    const std::string_view rest = text.substr(m.value);
    const bool is_true = rest.starts_with("true");
    if (k == "type" && c == '"') {
      std::string word;
      if (read_json_string(text, m.value, word)) {
        if (const std::optional<SchemaType> t = type_word(word)) combine_type(node, *t);
      }
    } else if (k == "type" && c == '[') {
      words.type_set.emplace();
      words.type_set_usable = true;
      for (size_t e : array_elements(text, m.value)) {
        std::string word;
        std::optional<SchemaType> t;
        if (read_json_string(text, e, word)) t = type_word(word);
        if (!t) {
          words.type_set_usable = false;
        } else {
          words.type_set->push_back(*t);
        }
      }
    } else if (k == "items" && c == '{') {
      if (!take_budget()) continue;
      SchemaNode item;
      schema_step(m.value, item, depth + 1);
      node.items.push_back(std::move(item));
    } else if (k == "properties" && c == '{') {
      // Gets the enclosing schema and not the value of "properties", as the step also needs the
      // "required" list beside it. The depth stays the same because it is still the same schema
      // object.
      properties_step(schema, node, depth);
    } else if (k == "required" && is_true) {
      // The flag form, written inside a property's own schema; properties_step handles the list of
      // names.
      node.required = true;
    } else if (k == "pattern" && c == '"') {
      std::string pattern;
      if (!read_json_string(text, m.value, pattern)) continue;
      PatternProgram program = compile_pattern(pattern);
      // A pattern that does not compile adds no constraint, and the string stays as free as the
      // other keywords leave it.
      if (program.valid) node.patterns.push_back(std::move(program));
    } else if (k == "format" && c == '"') {
      std::string format;
      if (!read_json_string(text, m.value, format)) continue;
      if (const PatternProgram* program = format_pattern(format)) node.patterns.push_back(*program);
    } else if (k == "description" && c == '"') {
      read_json_string(text, m.value, words.description);
    } else if ((k == "minimum" || k == "exclusiveMinimum" || k == "maximum" ||
                k == "exclusiveMaximum") &&
               starts_number(c)) {
      const double v = read_number(number_token(text, m.value));
      (k == "minimum"            ? minimum
       : k == "exclusiveMinimum" ? exclusive_minimum
       : k == "maximum"          ? maximum
                                 : exclusive_maximum) = v;
    } else if (k == "exclusiveMinimum" && is_true) {
      minimum_flag = true;
    } else if (k == "exclusiveMaximum" && is_true) {
      maximum_flag = true;
    } else if (k == "multipleOf" && starts_number(c)) {
      node.multiple_of = combined_step(node.multiple_of, read_number(number_token(text, m.value)));
    } else if ((k == "minLength" || k == "maxLength" || k == "minItems" || k == "maxItems") &&
               c >= '0' && c <= '9') {
      const int32_t count = read_count(number_token(text, m.value));
      if (k == "minLength") tighten_count(node.min_length, count, true);
      if (k == "maxLength") tighten_count(node.max_length, count, false);
      if (k == "minItems") tighten_count(node.min_items, count, true);
      if (k == "maxItems") tighten_count(node.max_items, count, false);
    } else if (k == "uniqueItems" && is_true) {
      node.unique_items = true;
    } else if (k == "const") {
      SchemaNode value;
      // A const that is an object or an array cannot be held as a value and leaves the node
      // unrestricted by it.
      if (read_value(text, m.value, value)) const_value = std::move(value);
    } else if (k == "enum" && c == '[') {
      SchemaNode values;
      bool all_read = true;
      for (size_t e : array_elements(text, m.value))
        all_read = read_value(text, e, values) && all_read;
      // One element of an unaccepted kind discards the whole enum, since the remaining values
      // alone would refuse something the schema allows.
      if (all_read && values.has_values()) enum_values = std::move(values);
    } else if (k == "grounded" && is_true) {
      node.grounded = true;
    }
  }
  // With "minimum": 3 and "exclusiveMinimum": true, 3 itself is refused whichever member comes
  // first, because both have been collected by now.
  if (minimum) tighten_minimum(node, *minimum, minimum_flag);
  if (exclusive_minimum) tighten_minimum(node, *exclusive_minimum, true);
  // The flag without a minimum in this object applies to a bound the node already has, such as one
  // from an allOf part.
  if (minimum_flag && !minimum && node.has_minimum) node.exclusive_minimum = true;
  if (maximum) tighten_maximum(node, *maximum, maximum_flag);
  if (exclusive_maximum) tighten_maximum(node, *exclusive_maximum, true);
  if (maximum_flag && !maximum && node.has_maximum) node.exclusive_maximum = true;
  // const and enum of one object, and the values of earlier allOf parts, must all hold.
  std::optional<SchemaNode> values = std::move(enum_values);
  if (const_value) values = values ? common_values(*values, *const_value) : std::move(const_value);
  if (!values) return;
  // An allOf part with ["a", "b"] and an outer enum of ["b", "c"] leave "b". If nothing is common,
  // `enumerated` still stays true, and finish() makes an enumeration that no value fits.
  if (words.enumerated || node.type == SchemaType::Enumeration) {
    values = common_values(node, *values);
  }
  replace_values(node, std::move(*values));
  words.enumerated = true;
}

// Reads one schema object (after $ref) into `node` without finishing it; false when nothing
// more is to be done for it (depth, budget, or a single anyOf/oneOf element that stood for it).
bool Compiler::absorb(size_t schema, SchemaNode& node, int depth, SchemaWords& words) {
  // The node is left as it is at the limit, so a schema nested too deeply adds no constraints from
  // there on.
  if (depth > kMaxSchemaDepth || budget == 0) return false;
  // $ref: follow up to 32 hops through the tool's definitions; each hop counts as a level.
  for (int hop = 0; hop < kMaxSchemaDepth && definitions != std::string_view::npos; ++hop) {
    std::string reference;
    bool has_reference = false;
    for (const TextMember& m : object_members(text, schema)) {
      if (m.key == "$ref" && read_json_string(text, m.value, reference)) {
        has_reference = true;
        break;
      }
    }
    if (!has_reference) break;
    const size_t slash = reference.rfind('/');
    // Only the part after the last slash names the definition: "#/$defs/Address" looks up
    // "Address" in the tool's definitions.
    const std::string target = slash == std::string::npos ? reference : reference.substr(slash + 1);
    size_t found = std::string_view::npos;
    for (const TextMember& d : object_members(text, definitions)) {
      if (d.key == target && char_at(text, d.value) == '{') {
        found = d.value;
        break;
      }
    }
    // An unknown target ends the hops, and the object holding the $ref is then read for its other
    // keywords. When the target is found, it replaces that object completely.
    if (found == std::string_view::npos) break;
    schema = found;
    if (++depth > kMaxSchemaDepth) return false;
  }
  bool single_alternative = false;
  // Combinators go first, so the values and bounds of allOf parts are on the node when
  // keyword_pass combines this object's own with them.
  combinators(schema, node, depth, words, single_alternative);
  if (single_alternative) return false;
  keyword_pass(schema, node, depth, words);
  return true;
}

void Compiler::schema_step(size_t schema, SchemaNode& node, int depth) {
  SchemaWords words;
  // finish() is skipped when absorb() returns false: either the node was not read because of a
  // limit, or a single alternative has already finished it.
  if (absorb(schema, node, depth, words)) finish(node, words);
}

}  // namespace

bool within_bounds(const SchemaNode& node, double v) {
  // The comparisons are written as negations so that a NaN, for which every ordered comparison is
  // false, is refused.
  if (node.has_minimum && (node.exclusive_minimum ? !(v > node.minimum) : !(v >= node.minimum))) {
    return false;
  }
  if (node.has_maximum && (node.exclusive_maximum ? !(v < node.maximum) : !(v <= node.maximum))) {
    return false;
  }
  if (node.multiple_of > 0.0) {
    // The quotient must lie within 1e-9 of a whole number: with a step of 0.1, 0.3 passes despite
    // rounding, and 0.25 gives 2.5 and fails.
    const double q = v / node.multiple_of;
    if (!(std::fabs(q - std::round(q)) <= 1e-9)) return false;
  }
  return true;
}

ToolSet compile_tools(std::string_view declarations) {
  ToolSet tools;
  Compiler compiler;
  compiler.text = declarations;
  if (char_at(declarations, 0) != '[') return tools;
  for (size_t element : array_elements(declarations, 0)) {
    // Reading stops at the first element that is not an object; the tools before it are kept.
    if (char_at(declarations, element) != '{') break;
    CompiledTool tool;
    tool.parameters.type = SchemaType::Object;
    for (const TextMember& m : object_members(declarations, element)) {
      if (m.key == "name" && char_at(declarations, m.value) == '"') {
        read_json_string(declarations, m.value, tool.name);
      } else if (m.key == "parameters" && char_at(declarations, m.value) == '{') {
        if (!compiler.take_budget()) continue;
        // Each tool's references resolve only within its own definitions, so the previous tool's
        // offset must not carry over.
        compiler.definitions = std::string_view::npos;
        bool has_properties_member = false;
        // A separate pass finds the definitions before any property is compiled, since they may
        // stand after "properties" in the text while a $ref there already needs them.
        for (const TextMember& p : object_members(declarations, m.value)) {
          if ((p.key == "definitions" || p.key == "$defs") &&
              compiler.definitions == std::string_view::npos &&
              char_at(declarations, p.value) == '{') {
            compiler.definitions = p.value;
          }
          has_properties_member = has_properties_member || p.key == "properties";
        }
        tool.parameters = SchemaNode();
        tool.parameters.type = SchemaType::Object;
        compiler.properties_step(m.value, tool.parameters, 1);
        // An explicit "properties" member counts as declaring parameters even when it is empty or
        // its properties were dropped for lack of budget.
        tool.declares_parameters = !tool.parameters.properties.empty() || has_properties_member;
      }
    }
    // A tool without a name is dropped, as find_property() could not tell it apart by name.
    if (!tool.name.empty()) tools.push_back(std::move(tool));
  }
  return tools;
}

// Searches only the top-level arguments of the tool, not nested objects. The returned pointer
// refers into `tools`, so the set must outlive it and stay unmodified while it is used.
const SchemaNode* find_property(const ToolSet* tools, std::string_view tool, std::string_view key) {
  if (tools == nullptr) return nullptr;
  for (const CompiledTool& t : *tools) {
    if (t.name != tool) continue;
    for (const SchemaNode& node : t.parameters.properties) {
      if (node.name == key) return &node;
    }
    return nullptr;  // the first tool of the name decides
  }
  return nullptr;
}

}  // namespace brisel
