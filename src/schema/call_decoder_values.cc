// The call decoder's checks of a value being written: keys, strings against their lengths,
// enumerations and patterns, numbers against their bounds, and containers at their first byte.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/call_decoder.h"
#include "schema/call_decoder_internal.h"
#include "schema/canonical_values.h"
#include "schema/number_completions.h"
#include "schema/pattern_code_point.h"
#include "schema/pattern_walk.h"

namespace brisel {

namespace {

constexpr uint32_t kMaxPatternLookahead = 128;  // code points

// The 16-bit unit a \u escape must spell next to produce `cp`, given a pending high half.
std::optional<uint32_t> escape_unit_for(uint32_t cp, uint32_t pending_high) {
  if (cp >= 0x10000) {
    const uint32_t high = 0xD800 + ((cp - 0x10000) >> 10);
    const uint32_t low = 0xDC00 + ((cp - 0x10000) & 0x3FF);
    if (pending_high == 0) return high;
    return pending_high == high ? std::optional<uint32_t>(low) : std::nullopt;
  }
  if (pending_high != 0) return std::nullopt;
  return cp;
}

bool string_used(const std::vector<std::string>& used, std::string_view value) {
  std::string c = "s";
  c += std::to_string(value.size());
  c += ':';
  c += value;
  return std::find(used.begin(), used.end(), c) != used.end();
}

}  // namespace

bool escape_can_continue(const std::vector<uint32_t>& next_code_points, const JsonLexer& lexer,
                         const LexResult& r, uint32_t unicode_value, uint32_t pending_high) {
  if (r.event == LexEvent::EscapeStart || r.event == LexEvent::UnicodeStart) {
    for (uint32_t cp : next_code_points) {
      if (escape_unit_for(cp, pending_high)) return true;
    }
    return false;
  }
  if (r.event == LexEvent::UnicodeDigit && lexer.unicode_left() != 0) {
    const int typed = 4 - lexer.unicode_left();
    for (uint32_t cp : next_code_points) {
      const std::optional<uint32_t> unit = escape_unit_for(cp, pending_high);
      if (unit && (*unit >> (4 * (4 - typed))) == unicode_value) return true;
    }
    return false;
  }
  return true;
}

bool in_escape(const LexResult& r) {
  return r.event == LexEvent::EscapeStart || r.event == LexEvent::UnicodeStart ||
         r.event == LexEvent::UnicodeDigit;
}

bool CallDecoder::key_ok(const SchemaFrame& frame, const LexResult& r) const {
  // Complete code points only: a pending high surrogate has not reached the text yet.
  std::vector<uint32_t> next;
  bool prefix = false;
  for (size_t i = 0; i < frame.node->properties.size(); ++i) {
    const std::string& name = frame.node->properties[i].name;
    if (!name.starts_with(value_text_) || !property_usable(frame, i)) continue;
    prefix = true;
    if (name.size() > value_text_.size()) next.push_back(code_point_at(name, value_text_.size()));
  }
  if (!prefix) return false;
  if (!in_escape(r)) return true;
  return escape_can_continue(next, lexer_, r, unicode_value_, pending_high_surrogate_);
}

// Every pattern of the node can still match the string being written, reading `text` from
// where the cached walk of this string stopped.
bool CallDecoder::patterns_reachable(const SchemaNode& node, std::string_view text, int64_t more,
                                     uint32_t partial_first, uint32_t partial_last) const {
  const PartialCodePoint partial{partial_first, partial_last};
  auto scans = std::make_shared<PatternCache>();
  bool ok = true;
  for (const PatternProgram& p : node.patterns) {
    PatternWalk walk(p);
    if (!walk.usable()) return false;
    size_t pos = 0;
    const PatternScan* cached = nullptr;
    if (pattern_cache_) {
      for (const PatternScan& c : pattern_cache_->scans) {
        if (c.program == &p && c.serial == string_serial_ && c.scanned <= text.size()) cached = &c;
      }
    }
    if (cached != nullptr) {
      walk.load(cached->threads, cached->matched);
      pos = cached->scanned;
    } else {
      walk.start();
    }
    while (pos < text.size() && !walk.matched()) {
      const uint32_t cp = next_code_point(text, pos);
      walk.feed(cp, cp);
    }
    scans->scans.push_back(
        PatternScan{&p, string_serial_, walk.matched() ? 0 : pos, walk.threads(), walk.matched()});
    if (partial.first <= partial.last) walk.feed(partial.first, partial.last);
    ok = ok && walk.reachable(more);
  }
  pattern_cache_ = std::move(scans);
  return ok;
}

bool CallDecoder::string_ok_so_far(const SchemaNode& node, const LexResult& r, bool identifier,
                                   const std::vector<std::string>* used) const {
  if (node.max_length >= 0) {
    const uint32_t max = static_cast<uint32_t>(node.max_length);
    const uint32_t chars = value_chars_ + (pending_high_surrogate_ != 0 ? 1 : 0);
    if (chars > max) return false;
    // An escape adds a character unless it is the low half joining a pending high one, which
    // it must be when the limit is reached.
    if (chars >= max) {
      if (r.event == LexEvent::EscapeStart && pending_high_surrogate_ == 0) return false;
      if (r.event == LexEvent::UnicodeDigit && pending_high_surrogate_ != 0 &&
          lexer_.unicode_left() != 0) {
        const int typed = 4 - lexer_.unicode_left();
        const uint32_t low = 0xDC00 >> (4 * (4 - typed)), high = 0xDFFF >> (4 * (4 - typed));
        if (unicode_value_ < low || unicode_value_ > high) return false;
      }
    }
  }
  // Some occurrence in the user's text must leave room for the shortest allowed value.
  if (identifier && node.min_length > 0 &&
      !user_text_has_room(*inputs_, value_text_, static_cast<uint32_t>(node.min_length))) {
    return false;
  }
  if (node.type != SchemaType::Enumeration) {
    // Past this length the patterns are only checked when the string closes.
    if (node.patterns.empty() || value_chars_ > kMaxPatternLookahead) return true;
    std::string_view text(value_text_);
    PartialCodePoint partial;
    int64_t more =
        node.max_length >= 0 ? static_cast<int64_t>(node.max_length) - value_chars_ : INT32_MAX;
    if (lexer_.mode() == JsonLexer::Mode::InString && lexer_.utf8_left() > 0) {
      // The lead byte and any continuation bytes so far are at the end of the text.
      size_t lead = text.size();
      while (lead > 0 && is_continuation(static_cast<uint8_t>(text[lead - 1]))) --lead;
      if (lead == 0) return true;
      --lead;
      partial = utf8_range(text.substr(lead));
      text = text.substr(0, lead);
    } else if (lexer_.mode() == JsonLexer::Mode::InUnicode) {
      const int left = lexer_.unicode_left();
      const uint32_t low = unicode_value_ << (4 * left), high = low | ((1u << (4 * left)) - 1);
      const uint32_t pending = pending_high_surrogate_;
      if (pending != 0 && low >= 0xDC00 && high <= 0xDFFF) {
        // The low half of a pair: the code point is already counted with its high half.
        const uint32_t base = 0x10000 + ((pending - 0xD800) << 10) - 0xDC00;
        partial = {base + low, base + high};
      } else if (pending == 0) {
        // A high half may join a low one later: its code points reach into the planes above.
        partial = {low, high >= 0xD800 && low <= 0xDBFF ? 0x10FFFF : high};
        --more;
      } else {
        return true;  // a pending high half that may stay alone: checked at the end
      }
    } else if (lexer_.mode() == JsonLexer::Mode::AfterBackslash && pending_high_surrogate_ == 0) {
      partial = {0, 0x10FFFF};  // an escape spells one more code point, any of them
      --more;
    } else if (lexer_.mode() != JsonLexer::Mode::InString || pending_high_surrogate_ != 0) {
      return true;
    }
    return patterns_reachable(node, text, more, partial.first, partial.last);
  }
  std::vector<uint32_t> next;
  bool prefix = false;
  for (const std::string& v : node.string_values) {
    if (!v.starts_with(value_text_) || (used != nullptr && string_used(*used, v))) continue;
    prefix = true;
    if (v.size() > value_text_.size()) next.push_back(code_point_at(v, value_text_.size()));
  }
  if (!prefix) return false;
  if (in_escape(r)) {
    return escape_can_continue(next, lexer_, r, unicode_value_, pending_high_surrogate_);
  }
  return true;
}

bool CallDecoder::string_final_ok(const SchemaNode& node) const {
  if (node.type == SchemaType::Enumeration &&
      std::find(node.string_values.begin(), node.string_values.end(), value_text_) ==
          node.string_values.end()) {
    return false;
  }
  if (node.min_length >= 0 && value_chars_ < static_cast<uint32_t>(node.min_length)) return false;
  if (node.max_length >= 0 && value_chars_ > static_cast<uint32_t>(node.max_length)) return false;
  for (const PatternProgram& p : node.patterns) {
    if (!pattern_search(p, value_text_)) return false;
  }
  return true;
}

bool CallDecoder::number_ok_so_far(const SchemaNode& node, bool identifier,
                                   const std::vector<std::string>* used) const {
  const std::string_view text(value_text_);
  const uint8_t last = static_cast<uint8_t>(text.back());
  if (node.type == SchemaType::Integer && text.size() > 1 && !is_digit(last)) return false;
  if (text.size() > kMaxNumberBytes) return false;
  if (identifier) return user_number_fits(*inputs_, node, text);
  if (node.type == SchemaType::Enumeration) {
    for (const std::string& v : node.number_values) {
      if (v.starts_with(text) && producible_number(v) &&
          (used == nullptr ||
           std::find(used->begin(), used->end(), canonical_item(v)) == used->end())) {
        return true;
      }
    }
    return false;
  }
  if (node.type != SchemaType::Integer && !has_bound(node)) return true;
  return NumberCompletions(text, node, used).viable();
}

// Opening a container whose schema cannot be met is refused at its first byte: an object
// with a required property that cannot be written, an array that cannot reach minItems.
bool CallDecoder::container_fits(const SchemaNode& n, uint8_t byte) const {
  if (byte == '{' && is_property_container(n)) {
    for (const SchemaNode& p : n.properties) {
      if (p.required &&
          (!satisfiable(p) || !is_valid_utf8(p.name) || numeric_identifier_refused(p))) {
        return false;
      }
    }
  }
  if (byte == '[' && is_array_container(n)) {
    if (n.min_items > kMaxArrayItems) return false;
    if (n.min_items >= 0 && n.max_items >= 0 && n.min_items > n.max_items) return false;
    if (n.min_items > 0 && !n.items.empty() && !satisfiable(n.items[0])) return false;
    const auto fits = [this](const SchemaNode& node) { return satisfiable(node); };
    if (n.unique_items && !n.items.empty() && distinct_values(n.items[0], fits) >= 0 &&
        distinct_values(n.items[0], fits) < n.min_items) {
      return false;
    }
  }
  return true;
}

}  // namespace brisel
