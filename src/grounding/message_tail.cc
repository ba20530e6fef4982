#include "grounding/message_tail.h"

#include <algorithm>
#include <string>
#include <vector>

#include "grounding/call_parts.h"
#include "grounding/dates.h"
#include "grounding/text_forms.h"
#include "grounding/times.h"

namespace brisel {
namespace {

constexpr size_t kMaxTailWords = 4;
constexpr std::string_view kBodyKeyParts[] = {"body", "message", "text", "content"};
// Words that start another request or another part of this one.
constexpr std::string_view kJoiningWords[] = {"and", "then", "also", "after", "before", "plus"};
// What closes a request without being part of what it asks for; the first two may also be
// words of a value ("on the train now"), so only a tail beyond the value loses them.
constexpr std::string_view kCourtesies[] = {"now",
                                            "right now",
                                            "please",
                                            "thanks",
                                            "thank you",
                                            "thx",
                                            "cheers",
                                            "pls",
                                            "ty",
                                            "for me",
                                            "if you can",
                                            "ta",
                                            "thanks a lot",
                                            "thanks so much",
                                            "thank you so much",
                                            "thank you very much",
                                            "many thanks"};
constexpr size_t kValueWords = 2;  // courtesies from here on are never words of a value
// Closing punctuation, quotes included: a quoted body ends at its quote.
constexpr std::string_view kClosing = " \t\n.!?,;:\"'";

bool body_key(std::string_view key) {
  for (const std::string& part : key_parts(key)) {
    if (is_one_of(part, kBodyKeyParts)) return true;
  }
  return false;
}

// The tail with closing punctuation and courtesies taken off its end; one lowered copy, so
// a tail of many courtesies costs its length once. `from` skips the courtesies that may be
// words of a value.
std::string_view without_courtesies(std::string_view tail, size_t from = 0) {
  const std::string lower = lowercase(tail);
  size_t end = tail.size();
  for (bool changed = true; changed;) {
    changed = false;
    const size_t kept = std::string_view(lower).substr(0, end).find_last_not_of(kClosing);
    end = kept == std::string_view::npos ? 0 : kept + 1;
    const std::string_view head = std::string_view(lower).substr(0, end);
    for (size_t i = from; i < std::size(kCourtesies); ++i) {
      const std::string_view c = kCourtesies[i];
      if (head.ends_with(c) &&
          (head.size() == c.size() || !is_word_byte(head[head.size() - c.size() - 1]))) {
        end -= c.size();
        changed = true;
        break;
      }
    }
  }
  return tail.substr(0, end);
}

bool tail_is_free(std::string_view tail, const std::vector<std::string>& other_values) {
  const std::vector<std::string_view> words = blank_words(tail);
  if (words.empty() || words.size() > kMaxTailWords) return false;
  for (std::string_view w : words) {
    if (is_one_of(lowercase(trim(w, kClosing)), kJoiningWords)) return false;
  }
  if (!time_mentions(tail).empty() || !date_mentions(tail, 0).empty()) return false;
  const std::string lower = lowercase(tail);
  for (const std::string& v : other_values) {
    if (!v.empty() && contains(lower, v)) return false;
  }
  return true;
}

// Every string value of the calls but `except`, lowered, so that a tail naming one is left
// to it.
std::vector<std::string> other_strings(JsonValue& calls, const JsonMember* except) {
  std::vector<std::string> others;
  for (JsonValue& call : calls.items) {
    const CallParts parts = call_parts(call);
    if (!parts) continue;
    for (const JsonMember& o : parts.arguments->members) {
      if (&o != except && o.value.kind == JsonKind::String)
        others.push_back(lowercase(o.value.text));
    }
  }
  return others;
}

// The words of `rest` (the request after a value) before the first word that starts what
// follows the value, or up to a word that punctuation ends, or to the end of the request
// without its courtesies; empty when the first word is such a start.
std::string_view words_before_boundary(std::string_view rest) {
  static constexpr std::string_view kStarts[] = {"on",  "at",   "in",   "for",   "to",   "from",
                                                 "by",  "into", "with", "and",   "then", "is",
                                                 "are", "was",  "will", "please"};
  static constexpr std::string_view kWordEnds = ".!?,;:\"";
  for (size_t pos = 0;;) {
    const size_t start = rest.find_first_not_of(kBlankChars, pos);
    if (start == std::string_view::npos) return without_courtesies(trim_blanks(rest));
    const size_t end = std::min(rest.size(), rest.find_first_of(kBlankChars, start));
    const std::string_view word = rest.substr(start, end - start);
    const size_t cut = word.find_first_of(kWordEnds);
    const std::string_view bare = word.substr(0, cut);
    if (bare.empty() || is_one_of(lowercase(bare), kStarts)) {
      return trim_blanks(rest.substr(0, start));
    }
    if (cut != std::string_view::npos) return trim_blanks(rest.substr(0, start + cut));
    pos = end;
  }
}

}  // namespace

void extend_cut_sentences(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                          const ToolSet* compiled) {
  const std::string lower_query = lowercase(query);
  for_each_argument(calls, [&](const std::string& tool, JsonMember& m) {
    if (m.value.kind != JsonKind::String || m.value.text.empty() || !holds_own_sentence(m.key) ||
        lookup_param(catalog, compiled, tool, m.key).enumerated) {
      return;
    }
    const std::string lower_value = lowercase(m.value.text);
    const size_t at = copied_at(lower_query, lower_value);
    if (at == std::string::npos) return;
    const size_t end = at + lower_value.size();
    // Only after a whole word: a value cut inside one is another repair's.
    if (end >= query.size() || kBlankChars.find(query[end]) == std::string_view::npos) return;
    const std::string_view tail = words_before_boundary(query.substr(end));
    if (tail.empty() || !tail_is_free(tail, other_strings(calls, &m))) return;
    m.value.text += ' ';
    m.value.text += tail;
  });
}

void drop_manner_words(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                       const ToolSet* compiled) {
  static constexpr std::string_view kManner[] = {"quietly", "softly", "loudly", "gently"};
  const std::string lower_query = lowercase(query);
  const std::vector<std::string_view> query_list = blank_words(lower_query);
  const bool puts_on = !query_list.empty() && trim(query_list.back(), kClosing) == "on" &&
                       std::find(query_list.begin(), query_list.end(), "put") != query_list.end();
  for_each_argument(calls, [&](const std::string& tool, JsonMember& m) {
    if (m.value.kind != JsonKind::String || holds_own_sentence(m.key) ||
        !is_free_text(lookup_param(catalog, compiled, tool, m.key))) {
      return;
    }
    const std::string lower_value = lowercase(m.value.text);
    const size_t at = copied_at(lower_query, lower_value);
    const size_t space = m.value.text.find_last_of(kBlankChars);
    if (at == std::string::npos || space == std::string::npos) return;
    const std::string_view last = std::string_view(lower_value).substr(space + 1);
    const bool at_end =
        query.substr(at + lower_value.size()).find_first_not_of(kClosing) == std::string::npos;
    if (is_one_of(last, kManner) || (last == "on" && at_end && puts_on)) {
      const std::string_view kept = trim_blanks(std::string_view(m.value.text).substr(0, space));
      if (!kept.empty()) m.value.text = std::string(kept);
    }
  });
}

void drop_closing_courtesies(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                             const ToolSet* compiled) {
  const std::string lower_query = lowercase(query);
  for_each_argument(calls, [&](const std::string& tool, JsonMember& m) {
    if (m.value.kind != JsonKind::String || m.value.text.empty() ||
        !is_free_text(lookup_param(catalog, compiled, tool, m.key))) {
      return;
    }
    const std::string lower_value = lowercase(m.value.text);
    const size_t at = copied_at(lower_query, lower_value);
    // Only a value that runs to the end of the request, where courtesies stand.
    if (at == std::string::npos ||
        query.substr(at + lower_value.size()).find_first_not_of(kClosing) != std::string::npos) {
      return;
    }
    const std::string_view kept = without_courtesies(m.value.text, kValueWords);
    if (!kept.empty() && kept.size() < m.value.text.size()) m.value.text = std::string(kept);
  });
}

void extend_message_tails(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                          const ToolSet* compiled) {
  const std::string lower_query = lowercase(query);
  for_each_argument(calls, [&](const std::string& tool, JsonMember& m) {
    if (m.value.kind != JsonKind::String || m.value.text.empty() || !body_key(m.key) ||
        lookup_param(catalog, compiled, tool, m.key).enumerated) {
      return;
    }
    const std::string lower_value = lowercase(m.value.text);
    const size_t at = copied_at(lower_query, lower_value);
    if (at == std::string::npos) return;
    const size_t end = at + lower_value.size();
    const std::string_view tail = without_courtesies(query.substr(end));
    if (tail.empty() || !tail_is_free(tail, other_strings(calls, &m))) return;
    m.value.text = std::string(query.substr(at, end - at + tail.size()));
  });
}

}  // namespace brisel
