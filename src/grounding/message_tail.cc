#include "grounding/message_tail.h"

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

bool word_byte(char c) { return is_ascii_alnum(c) || is_high_byte(c) || c == '\''; }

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
          (head.size() == c.size() || !word_byte(head[head.size() - c.size() - 1]))) {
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

}  // namespace

void drop_closing_courtesies(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                             const ToolSet* compiled) {
  if (calls.kind != JsonKind::Array) return;
  const std::string lower_query = lowercase(query);
  for (JsonValue& call : calls.items) {
    const CallParts parts = call_parts(call);
    if (!parts) continue;
    const std::string& tool = parts.name->text;
    for (JsonMember& m : parts.arguments->members) {
      if (m.value.kind != JsonKind::String || m.value.text.empty()) continue;
      const ParamInfo info = lookup_param(catalog, compiled, tool, m.key);
      if (info.enumerated || (!info.type.empty() && info.type != "string")) continue;
      const std::string lower_value = lowercase(m.value.text);
      const size_t at = copied_at(lower_query, lower_value);
      // Only a value that runs to the end of the request, where courtesies stand.
      if (at == std::string::npos) continue;
      if (query.substr(at + lower_value.size()).find_first_not_of(kClosing) != std::string::npos) {
        continue;
      }
      const std::string_view kept = without_courtesies(m.value.text, kValueWords);
      if (!kept.empty() && kept.size() < m.value.text.size()) m.value.text = std::string(kept);
    }
  }
}

void extend_message_tails(JsonValue& calls, std::string_view query, const ToolCatalog& catalog,
                          const ToolSet* compiled) {
  if (calls.kind != JsonKind::Array) return;
  const std::string lower_query = lowercase(query);
  for (JsonValue& call : calls.items) {
    const CallParts parts = call_parts(call);
    if (!parts) continue;
    const std::string& tool = parts.name->text;
    for (JsonMember& m : parts.arguments->members) {
      if (m.value.kind != JsonKind::String || m.value.text.empty() || !body_key(m.key)) continue;
      if (lookup_param(catalog, compiled, tool, m.key).enumerated) continue;
      const std::string lower_value = lowercase(m.value.text);
      const size_t at = copied_at(lower_query, lower_value);
      if (at == std::string::npos) continue;
      const size_t end = at + lower_value.size();
      const std::string_view tail = without_courtesies(query.substr(end));
      if (tail.empty()) continue;
      // Every other string the calls hold, so that a tail naming one is left to it.
      std::vector<std::string> others;
      for (JsonValue& other : calls.items) {
        const CallParts other_parts = call_parts(other);
        if (!other_parts) continue;
        for (const JsonMember& o : other_parts.arguments->members) {
          if (&o != &m && o.value.kind == JsonKind::String)
            others.push_back(lowercase(o.value.text));
        }
      }
      if (!tail_is_free(tail, others)) continue;
      m.value.text = std::string(query.substr(at, end - at + tail.size()));
    }
  }
}

}  // namespace brisel
