/*
 * Cuts words out of an argument's value when the request shows that they belong to another
 * argument or to another call. Most cuts look up the value's lowercased text in the lowercased
 * request and compare its byte position with the place, person, number, day or neighbouring value
 * standing there. Lowercasing keeps the byte count, so an offset found in a lowered text also cuts
 * the original spelling. The four passes edit the call list in place and skip an entry whose name
 * and arguments cannot be read. Three of them look at one call at a time, while cut_at_other_calls
 * first collects positions over the whole list and then cuts.
 */
#include "grounding/sibling_words.h"

#include <algorithm>
#include <string>
#include <vector>

#include "grounding/call_parts.h"
#include "grounding/dates.h"
#include "grounding/names.h"
#include "grounding/number_words.h"
#include "grounding/text_forms.h"
#include "grounding/times.h"

namespace brisel {
namespace {

// Words between a value and the words of another argument ("in the", "through the").
constexpr std::string_view kLinkingWords[] = {"in", "into", "at",      "on",  "onto",
                                              "to", "the",  "through", "via", "my"};
// Left is the word as it may stand in a value, right the key word it is compared as, so "vol" can
// name a key such as "volume_level".
constexpr std::string_view kShortForms[][2] = {{"vol", "volume"}, {"temp", "temperature"}};

// The word must equal a whole part of the key, not just occur in it. Key parts come out in lower
// case, so `word` has to be lowercased by the caller.
bool names_key(std::string_view word, std::string_view key) {
  std::string w(word);
  for (const auto& form : kShortForms) {
    if (w == form[0]) w = form[1];
  }
  for (const std::string& part : key_parts(key)) {
    if (part == w) return true;
  }
  return false;
}

// `text` without its last words while they are linking words (and the blanks before them).
std::string_view without_linking_tail(std::string_view text) {
  // Takes one word off per round: "jazz in the" becomes "jazz in", then "jazz". A text made of
  // nothing but linking words ends up empty, which callers read as "leave the value alone".
  while (true) {
    text = trim_blanks(text);
    const size_t space = text.find_last_of(kBlankChars);
    const std::string_view last = space == std::string_view::npos ? text : text.substr(space + 1);
    if (last.empty() || !is_one_of(lowercase(last), kLinkingWords)) return text;
    text = space == std::string_view::npos ? std::string_view() : text.substr(0, space);
  }
}

// Whether the next word of `lower_query` after `end` says the number `text`, in digits or as
// a small word ("volume three").
bool number_follows(std::string_view lower_query, size_t end, std::string_view text) {
  // Only blanks may lie between `end` and the number; a comma or another word there makes both
  // tests fail.
  const size_t next = lower_query.find_first_not_of(kBlankChars, end);
  if (next == std::string_view::npos) return false;
  if (lower_query.compare(next, text.size(), text) == 0) return true;
  size_t stop = next;
  while (stop < lower_query.size() && is_ascii_letter(lower_query[stop])) ++stop;
  // The spoken number is compared as integer text: "three" gives 3 and then "3", so an argument
  // written "3.0" does not match it.
  const int said = small_number_word(lower_query.substr(next, stop - next));
  return said >= 0 && text == std::to_string(said);
}

// The value's text with its tail cut, or empty when nothing is cut or no word would be left.
std::string trimmed_value(const std::string& value, const std::string& lower_query,
                          const JsonMember& own, const JsonValue& arguments) {
  // Finds where the value stands in the request, then tries the other arguments in order; the
  // first one that leaves a shorter, non-empty text decides. A value that is not copied from the
  // request is left as it is.
  const std::string lower_value = lowercase(value);
  const size_t at = copied_at(lower_query, lower_value);
  if (at == std::string::npos) return {};
  const size_t end = at + lower_value.size();
  for (const JsonMember& o : arguments.members) {
    // Compared by address, because the value must not be measured against itself.
    if (&o == &own) continue;
    std::string_view kept;
    if (o.value.kind == JsonKind::String && is_place_key(o.key) && !o.value.text.empty()) {
      const std::string place = lowercase(o.value.text);
      // The place's words where the value ends or right after it, past blanks.
      size_t from = lower_value.size() > place.size() && lower_value.ends_with(place)
                        ? at + lower_value.size() - place.size()
                        : std::string::npos;
      // The place must begin at a word start: with the place "room", the value "big sunroom" is
      // not cut to "big sun".
      if (from != std::string::npos && from > at && is_word_byte(lower_query[from - 1])) {
        from = std::string::npos;
      }
      bool linked = false;
      if (from == std::string::npos) {
        const size_t next = lower_query.find_first_not_of(kBlankChars, end);
        // `next == end` means no blank separates the value from what follows, so the value stops
        // inside a longer word or right before punctuation.
        if (next == std::string::npos || next == end ||
            lower_query.compare(next, place.size(), place) != 0) {
          continue;
        }
        from = next;
        linked = true;  // only linking words may be cut then
      }
      // In the linked case `from` lies past the value's end and substr clamps to the whole value.
      // For "play jazz in the kitchen" with the value "jazz in the" and the place "kitchen", `at`
      // is 5, `from` is 17, and the 11 bytes shrink to "jazz".
      const std::string_view head = std::string_view(value).substr(0, from - at);
      kept = without_linking_tail(head);
      if (linked && kept.size() == trim_blanks(head).size()) continue;
    } else if (o.value.kind == JsonKind::Number) {
      // The number must follow in the request ("... at volume 6"): "Pump Up the Volume" at
      // volume 5 keeps its last word.
      const size_t space = value.find_last_of(kBlankChars);
      // A one-word value has no blank and is kept, since cutting its only word would leave
      // nothing. "jazz at volume" beside a volume of 6 passes when the request goes on with "6",
      // and loses "volume" here and "at" in the next step.
      if (space == std::string::npos || !names_key(lower_value.substr(space + 1), o.key) ||
          !number_follows(lower_query, end, o.value.text)) {
        continue;
      }
      kept = without_linking_tail(std::string_view(value).substr(0, space));
    } else {
      continue;
    }
    // When this argument would leave nothing or cuts nothing, the search goes on with the next
    // one.
    if (!kept.empty() && kept.size() < value.size()) return std::string(kept);
  }
  return {};
}

}  // namespace

// Compares byte ranges in the request: the name covers [name_at, name_end), and a value qualifies
// when it starts strictly inside that range and ends beyond it.
void drop_sibling_heads(JsonValue& calls, std::string_view query) {
  if (calls.kind != JsonKind::Array) return;
  const std::string lower_query = lowercase(query);
  for (JsonValue& call : calls.items) {
    const CallParts parts = call_parts(call);
    if (!parts) continue;
    for (const JsonMember& person : parts.arguments->members) {
      if (person.value.kind != JsonKind::String || person.value.text.empty() ||
          !holds_person_name(person.key)) {
        continue;
      }
      const size_t name_at = copied_at(lower_query, lowercase(person.value.text));
      if (name_at == std::string::npos) continue;
      const size_t name_end = name_at + person.value.text.size();
      for (JsonMember& m : parts.arguments->members) {
        // Other name arguments are skipped too, so a first name and a full name in one call do not
        // cut each other.
        if (&m == &person || m.value.kind != JsonKind::String || holds_person_name(m.key)) continue;
        const std::string lower_value = lowercase(m.value.text);
        const size_t at = copied_at(lower_query, lower_value);
        // A value that starts with the whole name is kept, and so is one lying wholly inside it,
        // such as "Earl" alone, which would have nothing left.
        if (at == std::string::npos || at <= name_at || at >= name_end ||
            at + lower_value.size() <= name_end) {
          continue;
        }
        // In "tell Carlos Earl a stick" the name covers bytes 5 to 16 and "Earl a stick" starts at
        // 12, so 4 bytes go and "a stick" remains.
        const std::string_view kept =
            trim_blanks(std::string_view(m.value.text).substr(name_end - at));
        if (!kept.empty()) m.value.text = std::string(kept);
      }
    }
  }
}

void drop_title_dates(JsonValue& calls, std::string_view query) {
  static constexpr std::string_view kTitleKeyParts[] = {"title", "subject", "summary"};
  static constexpr std::string_view kEndingLinks[] = {"in", "at", "on"};
  static constexpr size_t kLookAhead = 24;  // bytes after the title where the day may stand
  if (calls.kind != JsonKind::Array) return;
  const std::string lower_query = lowercase(query);
  // Used on a single last word as well as on the stretch of request after a title; one date or
  // time mention is enough.
  auto says_when = [](std::string_view text) {
    return !date_mentions(text, 0).empty() || !time_mentions(text).empty();
  };
  for (JsonValue& call : calls.items) {
    const CallParts parts = call_parts(call);
    if (!parts) continue;
    bool dated = false;
    for (const JsonMember& o : parts.arguments->members) {
      // Only the key is tested. Without a date or time argument, the day in the title may be the
      // only place that holds it, so the title stays whole.
      dated = dated || has_date_time_key_word(o.key);
    }
    if (!dated) continue;
    for (JsonMember& m : parts.arguments->members) {
      if (m.value.kind != JsonKind::String) continue;
      bool title = false;
      for (const std::string& part : key_parts(m.key))
        title = title || is_one_of(part, kTitleKeyParts);
      if (!title) continue;
      const std::string_view value = trim_blanks(m.value.text);
      const size_t space = value.find_last_of(kBlankChars);
      // A one-word title such as "Tomorrow" is kept.
      if (space == std::string_view::npos) continue;
      const std::string last = lowercase(value.substr(space + 1));
      std::string_view kept;
      if (says_when(last)) {
        // Linking words before the day go too: "Dinner on Friday" becomes "Dinner".
        kept = without_linking_tail(value.substr(0, space));
      } else if (is_one_of(last, kEndingLinks)) {
        const size_t at = copied_at(lower_query, lowercase(value));
        if (at == std::string::npos) continue;
        // The offset comes from the lowered request but is valid in `query`. In "put football
        // training in for Sunday" the title covers bytes 4 to 24, and " for Sunday" is what gets
        // searched.
        const std::string_view after = query.substr(at + value.size(), kLookAhead);
        if (!says_when(after)) continue;
        kept = trim_blanks(value.substr(0, space));
      }
      // `kept` points into the text being replaced, so it is copied into a new string before the
      // assignment.
      if (!kept.empty()) m.value.text = std::string(kept);
    }
  }
}

void cut_at_other_calls(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                        const ToolSet* compiled) {
  static constexpr std::string_view kJoins[] = {" and ", " then ", " and then "};
  static constexpr size_t kMaxGapWords = 2, kMaxGapBytes = 48;
  static constexpr size_t kMinOther = 3;
  if (calls.kind != JsonKind::Array || calls.items.size() < 2) return;
  const std::string lower_query = lowercase(query);
  struct Other {
    size_t call = 0;
    size_t at = 0;  // where it stands in the request
  };
  // Filled before anything is cut, so the positions reflect the values as they came in, whichever
  // call is shortened first. Values under three bytes are left out because they turn up by chance
  // too easily.
  std::vector<Other> others;
  for (size_t i = 0; i < calls.items.size(); ++i) {
    const CallParts parts = call_parts(calls.items[i]);
    if (!parts) continue;
    for (const JsonMember& o : parts.arguments->members) {
      if (o.value.kind != JsonKind::String || o.value.text.size() < kMinOther) continue;
      const size_t at = copied_at(lower_query, lowercase(o.value.text));
      if (at != std::string::npos) others.push_back({i, at});
    }
  }
  for (size_t i = 0; i < calls.items.size(); ++i) {
    const CallParts parts = call_parts(calls.items[i]);
    if (!parts) continue;
    const std::string& tool = parts.name->text;
    for (JsonMember& m : parts.arguments->members) {
      if (m.value.kind != JsonKind::String) continue;
      if (!is_free_text(lookup_param(catalog, compiled, tool, m.key))) continue;
      const std::string lower_value = lowercase(m.value.text);
      const size_t at = copied_at(lower_query, lower_value);
      if (at == std::string::npos) continue;
      size_t join = std::string::npos;
      // npos is the largest size_t, so min gives the earliest joining word, or npos when there is
      // none.
      for (std::string_view j : kJoins) join = std::min(join, lower_value.find(j));
      if (join == std::string::npos || join == 0) continue;
      const size_t from = at + join, end = at + lower_value.size();
      // Inside the value after its joining word, or just past it with a word or two between
      // ("... and then lock | the | garage") but no joining word of another request.
      auto leads_to = [&](const Other& o) {
        // A value of the same call does not count, nor does one starting at or before the joining
        // word, because the cut would not separate the two.
        if (o.call == i || o.at <= from) return false;
        if (o.at < end) return true;
        // `o.at` is at least `end` here, so the subtraction cannot wrap around.
        if (o.at - end > kMaxGapBytes) return false;
        const std::vector<std::string_view> gap =
            blank_words(std::string_view(lower_query).substr(end, o.at - end));
        return gap.size() <= kMaxGapWords &&
               std::none_of(gap.begin(), gap.end(),
                            [](std::string_view w) { return w == "and" || w == "then"; });
      };
      const bool runs_into_other = std::any_of(others.begin(), others.end(), leads_to);
      // With "play jazz and then lock the garage", the value "jazz and then lock" and another
      // call's "garage", the gap holds only "the", so the value becomes "jazz".
      if (runs_into_other) m.value.text = std::string(trim_blanks(m.value.text.substr(0, join)));
    }
  }
}

// Does the filtering only; trimmed_value decides on the cut. Place arguments are skipped because
// they are what the other values are measured against.
void trim_sibling_tails(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                        const ToolSet* compiled) {
  if (calls.kind != JsonKind::Array) return;
  const std::string lower_query = lowercase(query);
  for (JsonValue& call : calls.items) {
    const CallParts parts = call_parts(call);
    if (!parts) continue;
    const std::string& tool = parts.name->text;
    for (JsonMember& m : parts.arguments->members) {
      if (m.value.kind != JsonKind::String || m.value.text.empty() || holds_own_sentence(m.key) ||
          is_place_key(m.key)) {
        continue;
      }
      if (!is_free_text(lookup_param(catalog, compiled, tool, m.key))) continue;
      // Values change while the loop runs, so a later argument is compared with the already
      // shortened text of an earlier one.
      std::string kept = trimmed_value(m.value.text, lower_query, m, *parts.arguments);
      if (!kept.empty()) m.value.text = std::move(kept);
    }
  }
}

}  // namespace brisel
