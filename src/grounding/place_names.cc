#include "grounding/place_names.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "grounding/places.h"
#include "grounding/text_forms.h"

namespace brisel {
namespace {

constexpr size_t kMaxMoreWords = 3;
// Capitalised words that still are no part of a place.
constexpr std::string_view kNeverPlaceWords[] = {
    "please",   "and",     "or", "then", "now",  "thanks", "thank", "today",
    "tomorrow", "tonight", "i",  "i'm",  "i'll", "asap",   "via",   "avoiding"};

// Words that end the name of a part of a home ("garden room", "downstairs loo").
constexpr std::string_view kRoomWords[] = {"room",  "loo",          "toilet", "bathroom", "bedroom",
                                           "study", "landing",      "cellar", "attic",    "porch",
                                           "shed",  "conservatory", "nursery"};

// In a request written in capitals every word looks like a name: only the words that name
// a kind of place go on then.
bool names_more_of_a_place(std::string_view word, bool shouted) {
  const std::string lower = lowercase(word);
  if (is_one_of(lower, kNeverPlaceWords) || is_one_of(lower, kNotAPlaceWords)) return false;
  if (is_venue_or_street_word(lower) || is_one_of(lower, kRoomWords)) return true;
  return !shouted && (is_ascii_upper(word[0]) || is_high_byte(word[0]));
}

// Where the value's words stand among the request's (both lowercased), or npos.
size_t value_start(const std::vector<std::string>& tokens, const std::vector<std::string>& words) {
  if (words.empty() || words.size() > tokens.size()) return std::string::npos;
  for (size_t i = 0; i + words.size() <= tokens.size(); ++i) {
    if (std::equal(words.begin(), words.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i))) {
      return i;
    }
  }
  return std::string::npos;
}

std::vector<std::string> lowered_words(const std::vector<WordToken>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const WordToken& t : tokens) out.push_back(lowercase(t.text));
  return out;
}

}  // namespace

void complete_place_name(JsonValue& arguments, std::string_view query, const ToolCatalog& catalog,
                         const ToolSet* compiled, std::string_view tool) {
  if (arguments.kind != JsonKind::Object) return;
  const bool shouted = written_in_capitals(query);
  std::vector<WordToken> tokens;
  std::vector<std::string> lower_tokens;
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::String || m.value.text.empty()) continue;
    const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
    if (info.enumerated) continue;
    if (!is_place_key(m.key) &&
        !is_location_key(m.key, info.description, tool_text(catalog, tool))) {
      continue;
    }
    if (tokens.empty()) {
      tokens = word_tokens(query);
      lower_tokens = lowered_words(tokens);
    }
    const std::vector<WordToken> words = word_tokens(m.value.text);
    const size_t at = value_start(lower_tokens, lowered_words(words));
    if (at == std::string::npos) continue;
    size_t end = at + words.size();
    const size_t last = std::min(tokens.size(), end + kMaxMoreWords);
    while (end < last &&
           trim_blanks(query.substr(tokens[end - 1].end, tokens[end].begin - tokens[end - 1].end))
               .empty() &&
           names_more_of_a_place(tokens[end].text, shouted)) {
      ++end;
    }
    if (end == at + words.size()) continue;
    m.value.text =
        std::string(query.substr(tokens[at].begin, tokens[end - 1].end - tokens[at].begin));
  }
}

}  // namespace brisel
