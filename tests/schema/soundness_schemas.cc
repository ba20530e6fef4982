// Random declarations for the decoder soundness test.

#include "schema/soundness_schemas.h"

#include <initializer_list>
#include <random>
#include <string_view>
#include <vector>

namespace brisel {
namespace {

// Builds random JSON tool declarations as text, together with a user text, from one seeded random
// engine. Generation is a recursive descent: each tool gets an object body, each property in it a
// schema, and arrays, objects and references lead back into schema() one level deeper until the
// depth limit leaves only scalars. Two pieces of state are shared: the engine, where an added or
// reordered draw changes what later draws give, and the list of definitions, which references fill
// as a side effect while the parameters are written. The "$defs" member can therefore be written
// only after the parameters are complete.
constexpr std::string_view kPropertyNames[] = {
    "city",       "count",      "user_id",   "id",           "volume",      "rating",
    "wait_minutes", "brightness", "level",   "unit",         "tags",        "mode",
    "note",       "start_date", "email",     "limit",        "price",       "flag",
    "payload",    "order_id",   "percent_done", "retry_count", "zip_code", "homeAddress",
    "cityName",   "userId",     "a",         "b",            "Content-Type", "x"};

// Some names are prefixes of others, such as "get" of "get_time" and "book" of "book_hotel". Tools
// draw from here independently, so one list can hold the same name twice.
constexpr std::string_view kToolNames[] = {
    "get_weather", "getWeather", "get",        "get_time", "set_alarm", "math.add",
    "SendEmail",   "book",       "book_hotel", "search",   "x"};

// Patterns inside the syntax both our pattern automaton and Python's re accept alike.
constexpr std::string_view kPatterns[] = {
    "^[0-9]+$",  "^[a-z]{2,4}$", "^[A-Z][a-z]*$", "x",   "^(ab|cd)+$", "[0-9]",
    "^\\\\d{3}-\\\\d{4}$", "^.{1,3}$",     "^$",   "^a?b*$",     "^[^ ]+$"};

// The last entry is no format defined by JSON Schema, so declarations also carry a format word
// that the reader has to cope with.
constexpr std::string_view kFormats[] = {"date",   "date-time", "time",     "email", "uuid",
                                         "ipv4",   "ipv6",      "duration", "hostname",
                                         "unknown-format"};

// Entries are already escaped for JSON, because quoted() only adds the quotes. The C++ literal
// "a\\\"b" holds a\"b, which a JSON parser reads as a"b.
constexpr std::string_view kWords[] = {"low", "mid", "high", "C", "F", "on", "off", "auto",
                                       "a\\\"b", "\\u00e9t\\u00e9", "x y"};

// These are plain text, not JSON, so the last one holds raw UTF-8 bytes. The letter t after \xA9
// is no hex digit and therefore ends the escape.
constexpr std::string_view kUserTexts[] = {
    "Book order 4512 for user bob_42 at 7, rating 4 please",
    "Send it to alice and bob, id abc-123, no numbers",
    "user_id u-7781 wants 3 tickets for 2024-05-01",
    "nothing relevant here",
    "order_id -12 and 0.5 and 1e3 and id \xC3\xA9t\xC3\xA9",
};

// Most helpers return a complete JSON value, but object_body() returns members led by a comma and
// word_list() a bare comma-separated list, so their callers supply the braces or brackets.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  GeneratedTools tools() {
    GeneratedTools out;
    const int count = 1 + pick(3);
    std::vector<std::string> declarations;
    for (int i = 0; i < count; ++i) declarations.push_back(tool());
    out.declarations.push_back('[');
    for (const std::string& d : declarations) {
      // A size of 1 means that only the opening bracket is there, so the first declaration gets no
      // comma.
      if (out.declarations.size() > 1) out.declarations.push_back(',');
      out.declarations.append(d);
    }
    out.declarations.push_back(']');
    out.user_text = std::string(kUserTexts[pick(std::size(kUserTexts))]);
    // The text is picked before this draw, so one case in ten loses it without changing how the
    // pick was made.
    if (chance(0.1)) out.user_text.clear();
    return out;
  }

 private:
  // Gives 0 to n - 1. The modulo needs n above zero, so a caller drawing from a vector must check
  // that it is not empty.
  int pick(size_t n) { return static_cast<int>(rng_() % n); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
  // Concatenation by appending: GCC 12 warns falsely on chains of "a" + std::string at -O3.
  static std::string cat(std::initializer_list<std::string_view> parts) {
    // The views may point into temporary strings from the caller's braced list. Those live until
    // the full expression ends, which covers this loop. The list is also evaluated left to right,
    // which fixes the order of the random draws made inside it.
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
  }
  std::string quoted(std::string_view s) { return cat({"\"", s, "\""}); }
  // Both ends are included: number(0, 4) calls pick(5) and gives "0" to "4". hi must not be below
  // lo.
  std::string number(int lo, int hi) { return std::to_string(lo + pick(hi - lo + 1)); }

  std::string tool() {
    // Definitions belong to one tool. Clearing them restarts the numbering at d0 and keeps
    // references from pointing at another tool's "$defs".
    definitions_.clear();
    std::string params = object_body(1, true);
    std::string defs;
    if (!definitions_.empty()) {
      defs = ",\"$defs\":{";
      for (size_t i = 0; i < definitions_.size(); ++i) {
        if (i) defs += ",";
        // The name has to be "d" plus the vector index, since reference() has already written
        // "#/$defs/d<index>" into the parameters.
        defs += cat({"\"d", std::to_string(i), "\":", definitions_[i]});
      }
      defs += "}";
    }
    // params and defs each bring their own leading comma when they are not empty, so none is
    // written after "object".
    std::string declaration = cat({"{\"name\":", quoted(kToolNames[pick(std::size(kToolNames))]),
                                   ",\"description\":\"A tool.\",\"parameters\":{\"type\":"
                                   "\"object\"",
                                   params, defs, "}}"});
    if (chance(0.2)) return cat({"{\"type\":\"function\",\"function\":", declaration, "}"});
    return declaration;
  }

  // ",\"properties\":{...},\"required\":[...]" for an object schema.
  std::string object_body(int depth, bool root) {
    // This counts attempts, not properties: 1 to 5 at the root and 0 to 3 below it. Repeated names
    // are skipped, so drawing id, x, id gives two properties, yet the root keeps at least one
    // because its first name cannot repeat.
    const int count = pick(root ? 5 : 4) + (root ? 1 : 0);
    std::string properties, required;
    std::vector<std::string_view> used;
    for (int i = 0; i < count; ++i) {
      std::string_view name = kPropertyNames[pick(std::size(kPropertyNames))];
      bool repeat = false;
      for (std::string_view u : used) repeat = repeat || u == name;
      if (repeat) continue;
      used.push_back(name);
      // The test looks at the text and not at i, because skipped repeats would otherwise leave
      // stray commas.
      if (!properties.empty()) properties += ",";
      properties += cat({quoted(name), ":", schema(depth + 1, name)});
      if (chance(0.4)) {
        if (!required.empty()) required += ",";
        required += quoted(name);
      }
    }
    std::string body = cat({",\"properties\":{", properties, "}"});
    // With no required names, three times in ten an empty "required":[] is still written, to cover
    // that form.
    if (!required.empty() || chance(0.3)) body += cat({",\"required\":[", required, "]"});
    return body;
  }

  std::string schema(int depth, std::string_view name) {
    // Properties of the root arrive at depth 2, and arrays, objects and references add one each,
    // so depth 5 ends the recursion. Below the limit, 7 of the 16 picks are scalars.
    if (depth > 4) return scalar(name);
    switch (pick(16)) {
      case 0:
      case 1:
        return array(depth);
      case 2:
      case 3:
        return cat({"{\"type\":\"object\"", chance(0.15) ? "" : object_body(depth, false), "}"});
      case 4:
        return type_list();
      case 5:
      case 6:
        return alternatives(depth, name);
      case 7:
        return reference(depth, name);
      case 8:
        return all_of();
      default:
        return scalar(name);
    }
  }

  std::string scalar(std::string_view name) {
    switch (pick(12)) {
      case 0:
      case 1:
        return string_schema();
      case 2:
      case 3:
        return number_schema(chance(0.5) ? "integer" : "number");
      case 4:
        return chance(0.5) ? "{\"type\":\"boolean\"}" : "{\"type\":\"null\"}";
      case 5:
        return enumeration();
      case 6:
        return constant();
      case 7:
        return described_values();
      case 8:
        return chance(0.5) ? "{\"type\":\"Date\",\"description\":\"when\"}" : "{}";
      case 9:
        return cat({"{\"type\":\"string\",\"format\":", quoted(kFormats[pick(std::size(kFormats))]),
                    "}"});
      case 10:
        // A name with a range of its own, or an identifier, decides more than the keywords.
        (void)name;
        return number_schema("integer");
      default:
        return "{\"type\":\"string\",\"description\":\"free text\"}";
    }
  }

  std::string string_schema() {
    std::string s = "{\"type\":\"string\"";
    // The two limits are drawn independently and can contradict each other, for instance minLength
    // 4 with maxLength 1, which no string satisfies.
    if (chance(0.35)) s += cat({",\"minLength\":", number(0, 4)});
    if (chance(0.35)) s += cat({",\"maxLength\":", number(1, 12)});
    if (chance(0.3)) s += cat({",\"pattern\":", quoted(kPatterns[pick(std::size(kPatterns))])});
    if (chance(0.15)) s += cat({",\"format\":", quoted(kFormats[pick(std::size(kFormats))])});
    if (chance(0.15)) s += cat({",\"enum\":[", word_list(), "]"});
    return s += "}";
  }

  std::string word_list() {
    std::string list;
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      if (i) list += ",";
      list += quoted(kWords[pick(std::size(kWords))]);
    }
    return list;
  }

  std::string bound_value(bool fraction) {
    std::string v = number(-20, 120);
    // The fraction is not padded: -3 followed by 25 gives -3.25, while 5 gives -3.5 and not -3.05.
    if (fraction && chance(0.5)) v += cat({".", number(0, 99)});
    // The exponent changes the spelling but not the value: 7e0 is still 7.
    if (chance(0.05)) v += "e0";
    return v;
  }

  std::string number_schema(std::string_view type) {
    std::string s = cat({"{\"type\":", quoted(type)});
    const bool fraction = type == "number";
    if (chance(0.45)) s += cat({",\"minimum\":", bound_value(fraction)});
    if (chance(0.45)) s += cat({",\"maximum\":", bound_value(fraction)});
    if (chance(0.15)) {
      // Covers both forms of the keyword: the older boolean that modifies "minimum", and the newer
      // number that is a bound itself. The boolean can appear without any "minimum".
      s += cat({",\"exclusiveMinimum\":", chance(0.5) ? "true" : bound_value(fraction)});
    }
    if (chance(0.15)) {
      s += cat({",\"exclusiveMaximum\":", chance(0.5) ? "true" : bound_value(fraction)});
    }
    if (chance(0.2)) {
      constexpr std::string_view kSteps[] = {"2", "3", "5", "10", "0.5", "0.25", "0.1", "1"};
      s += cat({",\"multipleOf\":", kSteps[pick(std::size(kSteps))]});
    }
    if (chance(0.1)) s += ",\"enum\":[1,2,3,10,-5,2.5]";
    return s += "}";
  }

  std::string enumeration() {
    constexpr std::string_view kValues[] = {"\"a\"", "\"ab\"", "\"b\"", "1",     "10",
                                            "-1",    "2.5",    "true",  "false", "null",
                                            "\"\"",  "1e2",    "0"};
    std::string list;
    const int n = 1 + pick(5);
    for (int i = 0; i < n; ++i) {
      if (i) list += ",";
      list += kValues[pick(std::size(kValues))];
    }
    // Values are drawn with repetition, and the keywords added below can rule out some or all of
    // them, as "maxLength":1 does with "ab".
    std::string s = cat({"{\"enum\":[", list, "]"});
    if (chance(0.3)) s += ",\"type\":\"string\"";
    if (chance(0.2)) s += ",\"minimum\":1";
    if (chance(0.2)) s += ",\"maxLength\":1";
    return s += "}";
  }

  std::string constant() {
    constexpr std::string_view kValues[] = {"\"on\"", "5", "true", "null", "-0.5", "{\"a\":1}"};
    return cat({"{\"const\":", kValues[pick(std::size(kValues))], "}"});
  }

  std::string described_values() {
    switch (pick(4)) {
      case 0:
        return "{\"type\":\"string\",\"description\":\"One of 'low', 'mid' or 'high'.\"}";
      case 1:
        return "{\"type\":\"string\",\"description\":\"Options: \\\"C\\\", \\\"F\\\".\"}";
      case 2:
        return "{\"description\":\"Unit, e.g. 'C' or 'F'.\"}";
      default:
        // Both quoted words have four letters, so the length limit of 3 conflicts with the values
        // that the description lists.
        return "{\"type\":\"string\",\"description\":\"'fast' or 'slow'\",\"maxLength\":3}";
    }
  }

  std::string array(int depth) {
    std::string s = "{\"type\":\"array\"";
    if (chance(0.85)) s += cat({",\"items\":", schema(depth + 1, "")});
    if (chance(0.3)) s += cat({",\"minItems\":", number(0, 3)});
    if (chance(0.3)) s += cat({",\"maxItems\":", number(0, 5)});
    if (chance(0.3)) s += ",\"uniqueItems\":true";
    return s += "}";
  }

  std::string type_list() {
    constexpr std::string_view kLists[] = {
        "[\"string\",\"null\"]", "[\"integer\",\"string\"]", "[\"number\",\"null\"]",
        "[\"boolean\",\"string\",\"null\"]", "[\"array\",\"object\"]", "[\"string\",\"Date\"]",
        "[\"integer\"]"};
    std::string s = cat({"{\"type\":", kLists[pick(std::size(kLists))]});
    if (chance(0.4)) s += cat({",\"maxLength\":", number(1, 6)});
    if (chance(0.4)) s += cat({",\"minimum\":", number(-3, 10)});
    if (chance(0.3)) s += ",\"items\":{\"type\":\"integer\"},\"maxItems\":3";
    if (chance(0.3)) s += ",\"properties\":{\"k\":{\"type\":\"boolean\"}},\"required\":[\"k\"]";
    return s += "}";
  }

  std::string alternatives(int depth, std::string_view name) {
    const char* keyword = chance(0.5) ? "anyOf" : "oneOf";
    const int n = 1 + pick(3);
    std::string list;
    for (int i = 0; i < n; ++i) {
      if (i) list += ",";
      // Only an alternative list at depth 2 can hold objects. Their properties then start at depth
      // 4, while scalars need no depth at all.
      list += depth < 3 && chance(0.3) ? cat({"{\"type\":\"object\"", object_body(depth + 1, false), "}"})
                                       : scalar(name);
    }
    return cat({"{\"", keyword, "\":[", list, "]}"});
  }

  std::string reference(int depth, std::string_view name) {
    if (definitions_.size() < 3 && chance(0.6)) {
      const size_t index = definitions_.size();
      // The slot is reserved before the body is built, because schema() may come back here and
      // append further definitions. The body is stored by index afterwards, since growth of the
      // vector would invalidate a reference to the slot.
      definitions_.emplace_back();
      // A definition may refer to an earlier one, or to itself through an array.
      std::string body =
          chance(0.2) && index > 0 ? cat({"{\"$ref\":\"#/$defs/d", std::to_string(index - 1), "\"}"})
          : chance(0.15) ? cat({"{\"type\":\"array\",\"maxItems\":2,\"items\":{\"$ref\":\"#/$defs/d",
                                std::to_string(index), "\"}}"})
                         : schema(depth + 1, name);
      definitions_[index] = body;
      return cat({"{\"$ref\":\"#/$defs/d", std::to_string(index), "\"}"});
    }
    if (!definitions_.empty() && chance(0.7)) {
      // The pick may hit a definition whose body is still being generated, which makes a cycle.
      // Its slot is filled once the outer call returns, so the name still resolves.
      return cat({"{\"$ref\":\"#/$defs/d", std::to_string(pick(definitions_.size())), "\"}"});
    }
    // Definitions are named d0 to d2, so this reference has no target and leaves the "type" beside
    // it as the only usable keyword.
    return "{\"$ref\":\"#/$defs/missing\",\"type\":\"integer\"}";
  }

  std::string all_of() {
    switch (pick(4)) {
      case 0:
        return "{\"allOf\":[{\"type\":\"integer\"},{\"minimum\":3},{\"maximum\":40}]}";
      case 1:
        return "{\"allOf\":[{\"type\":\"number\",\"minimum\":0},{\"minimum\":5}],\"maximum\":9}";
      case 2:
        return "{\"allOf\":[{\"type\":\"string\",\"maxLength\":6},{\"minLength\":2,\"maxLength\":8}]"
               "}";
      default:
        // Sibling keywords and "allOf" members apply together: the bounds 1, 50 and exclusive 4
        // leave the integers 5 to 50.
        return "{\"type\":\"integer\",\"minimum\":1,\"allOf\":[{\"maximum\":50},{\"exclusiveMinimum\":"
               "4}]}";
    }
  }

  std::mt19937 rng_;
  // Text of definition d<i> at index i, at most three per tool.
  std::vector<std::string> definitions_;
};

}  // namespace

GeneratedTools generate_tools(uint32_t seed) { return Generator(seed).tools(); }

}  // namespace brisel
