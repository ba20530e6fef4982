/*
 * Turns a distance worded in the request into metres, then divides by the metres in one unit of a
 * tool parameter to get the argument's value. add_said_distance settles on a single target
 * parameter from the catalog first and only then has said_distance scan the request. Both sides
 * read the same unit table, so metres are the common scale. Doubt about the parameter, the amount,
 * its bounds or a whole-number type leaves the arguments untouched; the sole change is the append
 * at the end.
 */
#include "grounding/distances.h"

#include <cmath>
#include <string>
#include <vector>

#include "grounding/text_forms.h"
#include "json/number_text.h"

namespace brisel {
namespace {

struct Unit {
  std::string_view word;
  double metres;
};

constexpr Unit kUnits[] = {{"km", 1000.0},
                           {"kms", 1000.0},
                           {"kilometre", 1000.0},
                           {"kilometres", 1000.0},
                           {"kilometer", 1000.0},
                           {"kilometers", 1000.0},
                           {"m", 1.0},
                           {"metre", 1.0},
                           {"metres", 1.0},
                           {"meter", 1.0},
                           {"meters", 1.0},
                           {"mi", 1609.344},
                           {"mile", 1609.344},
                           {"miles", 1609.344}};

// The unit a parameter counts in, from its name's parts or its description; 0 for none.
double unit_of(std::string_view key, std::string_view description) {
  // Name parts are tried before the description, so a part "km" wins over a description that
  // speaks of metres.
  for (const std::string& part : key_parts(key)) {
    for (const Unit& u : kUnits) {
      if (part == u.word && u.word != "m") return u.metres;
    }
    if (part == "m" || part == "meters" || part == "metres") return 1.0;
  }
  const std::string d = padded_text(description);
  // Words of one or two letters are not looked for in prose, so "km" in a description gives no
  // unit. The first hit in table order wins, not the first in the text: with both "miles" and
  // "kilometres" present the result is 1000.
  for (const Unit& u : kUnits) {
    if (u.word.size() > 2 && contains(d, spaced(u.word))) return u.metres;
  }
  return 0.0;
}

std::optional<double> unit_metres(std::string_view word) {
  for (const Unit& u : kUnits) {
    if (word == u.word) return u.metres;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Distance> said_distance(std::string_view query) {
  const std::string lower = lowercase(query);
  const std::vector<WordToken> tokens = word_tokens(lower);
  std::optional<Distance> found;
  int count = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::optional<double> amount;
    size_t unit_at = i + 1;
    std::string_view word = tokens[i].text;
    // "6km" is one token; "6.5 km" is three ("6", "5", "km") in these tokens, so the number is
    // read from the text itself.
    if (is_ascii_digit(word[0]) && (i == 0 || lower[tokens[i].begin - 1] != '.')) {
      const DoublePrefix read =
          parse_double_prefix(std::string_view(lower).substr(tokens[i].begin));
      if (read.consumed > 0 && !read.overflow) {
        amount = read.value;
        // For "6.5 km" the number ends at offset 3, so unit_at moves past the token "5" to "km"
        // and the result is 6500. The token "5" is later passed over because a dot stands before
        // it.
        const size_t after = tokens[i].begin + read.consumed;
        while (unit_at < tokens.size() && tokens[unit_at].begin < after) ++unit_at;
        if (after < tokens[i].end) {  // "6km": the unit in the same token
          if (const std::optional<double> u =
                  unit_metres(std::string_view(lower).substr(after, tokens[i].end - after))) {
            found = Distance{*amount * *u};
            ++count;
            continue;
          }
          // Letters that are no unit, as in "6th", end the attempt here, so the following word is
          // not taken as the unit.
          continue;
        }
      }
    } else if (word == "half" && i + 2 < tokens.size() &&
               (tokens[i + 1].text == "a" || tokens[i + 1].text == "an")) {
      // "half a mile" becomes 0.5 * 1609.344 = 804.672 metres.
      amount = 0.5;
      unit_at = i + 2;
    }
    if (!amount || unit_at >= tokens.size()) continue;
    if (const std::optional<double> u = unit_metres(tokens[unit_at].text)) {
      found = Distance{*amount * *u};
      ++count;
    }
  }
  // Mentions are counted, not compared, so the same distance said twice also gives none.
  if (count != 1) return std::nullopt;
  return found;
}

void add_said_distance(JsonValue& arguments, std::string_view query, const ToolCatalog& catalog,
                       const ToolSet* compiled, std::string_view tool) {
  if (arguments.kind != JsonKind::Object) return;
  const CatalogTool* entry = last_catalog_tool(catalog, tool);
  if (entry == nullptr) return;
  const CatalogParam* target = nullptr;
  double metres_per_unit = 0.0;
  // Parameters count here whether or not the call already fills them, so a second distance
  // parameter stops the repair even when the first has its value.
  for (const CatalogParam& p : entry->params) {
    if (p.info.type != "number" && p.info.type != "integer") continue;
    const double u = unit_of(p.name, p.info.description);
    if (u == 0.0) continue;
    if (target != nullptr) return;  // two distance arguments: which is meant is not known
    target = &p;
    metres_per_unit = u;
  }
  if (target == nullptr || find_member(arguments, target->name) != nullptr) return;
  const std::optional<Distance> said = said_distance(query);
  if (!said) return;
  const double value = said->metres / metres_per_unit;
  const SchemaNode* node = find_property(compiled, tool, target->name);
  if (node != nullptr && !within_bounds(*node, value)) return;
  // A fraction is refused, not rounded: 500 metres for an integer kilometre argument is 0.5, so
  // nothing is added.
  if (target->info.type == "integer" && value != std::floor(value)) return;
  JsonMember m;
  m.key = target->name;
  m.value.kind = JsonKind::Number;
  // Keeps three decimals: 5 miles in kilometres is 8.04672 and is written as 8.047.
  m.value.text = number_literal(std::round(value * 1000.0) / 1000.0);
  arguments.members.push_back(std::move(m));
}

}  // namespace brisel
