// Pickup and drop-off places recovered from "from X to Y", "pick me up at X" and "drop me at
// Y" phrasing, for tools that declare such parameters.

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "grounding/places.h"
#include "grounding/text_forms.h"

namespace brisel {

namespace {

// Matched against the whole lowercased parameter name, so entries must be lowercase and
// "pickup_city_id" does not match "pickup_city".
constexpr std::string_view kPickupKeys[] = {
    "pickup",       "pickup_location",    "pickup_address", "pickup_point",      "pickup_city",
    "origin",       "origin_location",    "origin_city",    "origin_address",    "from_location",
    "from_address", "from_city",          "start_location", "start_address",     "start_point",
    "departure",    "departure_location", "departure_city", "departure_airport", "starting_point",
    "start_place"};

// Shares no entry with kPickupKeys; a name in both tables would let one parameter take both roles.
constexpr std::string_view kDropoffKeys[] = {"destination",       "destination_location",
                                             "destination_city",  "destination_address",
                                             "dropoff",           "dropoff_location",
                                             "dropoff_address",   "dropoff_point",
                                             "dropoff_city",      "drop_off",
                                             "drop_off_location", "to_location",
                                             "to_address",        "to_city",
                                             "end_location",      "end_address",
                                             "end_point",         "arrival",
                                             "arrival_location",  "arrival_city",
                                             "arrival_airport",   "ending_point",
                                             "end_place"};

// Any of these ends a place phrase. As the first word it leaves the phrase empty, which
// accept_place then rejects.
constexpr std::string_view kPhraseStopWords[] = {
    "to",    "from", "for",   "with",     "at",      "by",     "and",     "then",  "please",
    "asap",  "now",  "today", "tomorrow", "tonight", "around", "before",  "after", "via",
    "using", "in",   "on",    "picking",  "pick",    "drop",   "dropping"};

// A phrase that starts with one of these is an action ("from get ..."), not a place.
constexpr std::string_view kNonPlaceVerbs[] = {
    "get",   "go",    "be",     "see",    "catch", "meet",   "make",  "have", "do",
    "take",  "visit", "attend", "buy",    "watch", "eat",    "grab",  "book", "order",
    "find",  "check", "call",   "send",   "reach", "arrive", "leave", "come", "bring",
    "stay",  "wait",  "help",   "know",   "use",   "try",    "start", "stop", "play",
    "set",   "turn",  "put",    "give",   "tell",  "let",    "keep",  "pay",  "ride",
    "drive", "walk",  "fly",    "travel", "head",  "return", "pick",  "drop"};
static_assert(std::size(kNonPlaceVerbs) == 53);

// Stripped from both ends of a word; phrase_after also reads a stripped character as the end of
// the phrase.
constexpr std::string_view kPhrasePunctuation = ",.?!;:";
constexpr std::string_view kArticles[] = {"a", "an", "the"};

// A place phrase is a short name; five words cover "the Grand Central Station north exit".
constexpr size_t kMaxPhraseWords = 5;

using Words = std::vector<std::string_view>;

// `k` must be a valid index. A word made only of punctuation folds to an empty string.
std::string folded_word(const Words& w, size_t k) {
  return lowercase(trim(w[k], kPhrasePunctuation));
}

// The place phrase starting at word k, in the user's spelling.
std::string phrase_after(const Words& w, size_t k) {
  // Collects words until a stop word, a punctuated word, the word limit or the end of the text.
  // After "from" in "from the Hilton, please", "the" is skipped and "Hilton," gives "Hilton" and
  // stops there. A `k` equal to w.size() gives an empty phrase.
  std::string phrase;
  size_t collected = 0;
  for (size_t i = k; i < w.size() && collected < kMaxPhraseWords; ++i) {
    const std::string_view trimmed = trim(w[i], kPhrasePunctuation);
    const std::string folded = lowercase(trimmed);
    const bool punctuated = trimmed.size() != w[i].size();
    if (folded.empty() || is_one_of(folded, kPhraseStopWords)) break;
    // Leading articles are dropped without counting towards the limit; once a word has been
    // collected, an article is kept as part of the name.
    if (collected == 0 && is_one_of(folded, kArticles)) {
      if (punctuated) break;
      continue;
    }
    if (!phrase.empty()) phrase.push_back(' ');
    phrase.append(trimmed);
    ++collected;
    // The punctuated word itself still belongs to the phrase, so this test comes after the append.
    if (punctuated) break;
  }
  return phrase;
}

// Judges a phrase by its first word alone: it must exist, must not be an action verb and must not
// look like a time.
bool accept_place(std::string_view phrase) {
  const Words words = blank_words(phrase);
  if (words.empty()) return false;
  const std::string first = lowercase(words[0]);
  if (is_one_of(first, kNonPlaceVerbs)) return false;
  // The digit is required first, so "Amsterdam" is not taken for a time because of its "am", and
  // "221 Main Street" passes.
  const bool has_digit = first.find_first_of("0123456789") != std::string::npos;
  // "5pm", "7:30": a time, not a place.
  if (has_digit && (contains(first, ":") || contains(first, "am") || contains(first, "pm"))) {
    return false;
  }
  return true;
}

// First index from k on that is not one of the skipped little words.
size_t skip_words(const Words& w, size_t k, std::string_view a, std::string_view b,
                  std::string_view c) {
  // Skips the words in any order and number, so "me up" and "up me" both work. The result can be
  // w.size(), which callers must check before indexing.
  while (k < w.size()) {
    const std::string f = folded_word(w, k);
    if (f != a && f != b && f != c) break;
    ++k;
  }
  return k;
}

// Writes one recovered place into the arguments, either over an unsupported string or as a new
// member. `squashed_grounding` must already be in squash() form, because the current value is
// squashed before the search.
void set_place_argument(JsonValue& arguments, std::string_view key, const std::string& phrase,
                        std::string_view squashed_grounding) {
  if (key.empty() || phrase.empty()) return;
  const std::string s = squash(phrase);
  // Squashed phrases of one or two bytes, or of digits only, are too weak to write: "10-12"
  // becomes "1012" and is refused.
  if (s.size() <= 2 || std::all_of(s.begin(), s.end(), is_ascii_digit)) return;
  JsonValue* value = const_cast<JsonValue*>(find_member(arguments, key));
  // A number, null or other non-string value under this key is left untouched.
  if (value != nullptr) {
    // A value the conversation backs stays; an invented or empty one is replaced.
    if (value->kind != JsonKind::String) return;
    // Squashing makes "New-York" match "new york" in the conversation. A value of only blanks, '-'
    // or '_' squashes to nothing and counts as empty.
    const std::string current = squash(value->text);
    if (current.empty() || !contains(squashed_grounding, current)) value->text = phrase;
    return;
  }
  JsonMember added;
  added.key = std::string(key);
  added.value.kind = JsonKind::String;
  added.value.text = phrase;
  arguments.members.push_back(std::move(added));
}

}  // namespace

// Finds the parameters that can hold a pickup and a drop-off, scans the query once for trigger
// words, then writes what was found through set_place_argument. Does nothing unless the arguments
// are an object and the tool is in the catalog with at least one such parameter.
void recover_pickup_dropoff(JsonValue& arguments, std::string_view query,
                            std::string_view squashed_grounding, const ToolCatalog& catalog,
                            std::string_view tool_name) {
  if (arguments.kind != JsonKind::Object) return;
  const CatalogTool* tool = last_catalog_tool(catalog, tool_name);
  if (tool == nullptr) return;
  const CatalogParam* pickup_param = nullptr;
  const CatalogParam* dropoff_param = nullptr;
  for (const CatalogParam& p : tool->params) {
    // Only free strings qualify; a phrase from the query could fall outside an enumeration.
    if (p.info.type != "string" || p.info.enumerated) continue;
    const std::string name = lowercase(p.name);
    // The first matching parameter in declared order takes each role; later matches are ignored.
    if (pickup_param == nullptr && is_one_of(name, kPickupKeys)) pickup_param = &p;
    if (dropoff_param == nullptr && is_one_of(name, kDropoffKeys)) dropoff_param = &p;
  }
  if (pickup_param == nullptr && dropoff_param == nullptr) return;

  const Words w = blank_words(query);
  std::string pickup;
  std::string dropoff;
  // A rejected candidate leaves the slot as it was, so it neither clears an earlier place nor
  // blocks a later one.
  auto take = [&](std::string& slot, size_t k) {
    std::string candidate = phrase_after(w, k);
    if (accept_place(candidate)) slot = std::move(candidate);
  };
  // Word j - 1 is the trigger and the phrase starts at j, so a trigger that ends the query is not
  // considered.
  for (size_t j = 1; j < w.size(); ++j) {
    const std::string x = folded_word(w, j - 1);
    if (pickup.empty() && x == "from") take(pickup, j);
    if (pickup.empty() && (x == "pick" || x == "picking" || x == "pickup")) {
      // In "pick me up at Soho" this skips "me" and "up" and stops on "at", so the phrase starts
      // one word later.
      const size_t k = skip_words(w, j, "up", "me", "us");
      if (k < w.size() && (folded_word(w, k) == "at" || folded_word(w, k) == "from")) {
        take(pickup, k + 1);
      }
    }
    if (x == "to") take(dropoff, j);
    if (x == "drop" || x == "dropping" || x == "dropoff") {
      const size_t k = skip_words(w, j, "off", "me", "us");
      if (k < w.size() && folded_word(w, k) == "at") take(dropoff, k + 1);
    }
  }
  // Equal ends do not describe a route, so neither argument is written. The squashed comparison
  // also catches "Soho" against "soho".
  if (!pickup.empty() && !dropoff.empty() && squash(pickup) == squash(dropoff)) return;
  if (pickup_param != nullptr) {
    // The key is the declared name, not the lowercased copy used for matching.
    set_place_argument(arguments, pickup_param->name, pickup, squashed_grounding);
  }
  if (dropoff_param != nullptr) {
    set_place_argument(arguments, dropoff_param->name, dropoff, squashed_grounding);
  }
}

}  // namespace brisel
