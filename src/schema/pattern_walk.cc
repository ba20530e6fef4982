// The pattern walk's questions: reachability from the start, the prefixes of a text that
// match, and the strings of the user's text a node accepts.

#include "schema/pattern_walk.h"

#include <algorithm>

#include "schema/call_decoder_internal.h"
#include "schema/pattern_code_point.h"

namespace brisel {

namespace {

constexpr uint32_t kMaxIdentifierExtension = 48;  // code points tried past an occurrence

}  // namespace

// The code points a UTF-8 sequence can still spell, given its first bytes (lead included).
PartialCodePoint utf8_range(std::string_view typed) {
  const uint8_t lead = static_cast<uint8_t>(typed[0]);
  const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  const uint32_t mask = length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07;
  uint32_t lo = lead & mask, hi = lead & mask;
  for (size_t i = 1; i < length; ++i) {
    const uint32_t b_lo = i < typed.size() ? static_cast<uint8_t>(typed[i]) : 0x80;
    const uint32_t b_hi = i < typed.size() ? static_cast<uint8_t>(typed[i]) : 0xBF;
    lo = (lo << 6) | (b_lo & 0x3F);
    hi = (hi << 6) | (b_hi & 0x3F);
  }
  lo = std::max<uint32_t>(lo, length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000);
  hi = std::min<uint32_t>(hi, lead == 0xED ? 0xD7FF : 0x10FFFF);
  return {lo, hi};
}

// Whether some text of at most `more` code points makes the pattern match.
bool pattern_reachable(const PatternProgram& program, int64_t more) {
  PatternWalk walk(program);
  if (!walk.usable()) return false;
  walk.start();
  return walk.reachable(more);
}

// For each k in [0, lengths.size()), whether the first k code points of `text` match the
// pattern (pattern_search semantics); one pass over the text.
void pattern_prefix_matches(const PatternProgram& program, std::string_view text,
                            std::vector<uint8_t>& lengths) {
  const std::vector<PatternInstruction>& code = program.instructions;
  const uint32_t n = static_cast<uint32_t>(code.size());
  std::fill(lengths.begin(), lengths.end(), 0);
  if (!program.valid || n == 0 || n > kMaxPatternInstructions) return;
  std::vector<uint8_t> current(n), next(n), probe(n);
  std::vector<uint32_t> stack;
  bool matched = false;  // a match that does not depend on where the text ends
  // Adds the closure of `start`; true when it reaches Match.
  auto add = [&](std::vector<uint8_t>& set, uint32_t start, bool at_start, bool at_end) {
    bool match = false;
    stack.assign(1, start);
    while (!stack.empty()) {
      const uint32_t at = stack.back();
      stack.pop_back();
      if (at >= n || set[at]) continue;
      set[at] = 1;
      const PatternInstruction& i = code[at];
      if (i.op == PatternOp::Split) {
        stack.push_back(i.extra);
        stack.push_back(i.value);
      } else if (i.op == PatternOp::Jump) {
        stack.push_back(i.value);
      } else if ((i.op == PatternOp::AssertStart && at_start) ||
                 (i.op == PatternOp::AssertEnd && at_end)) {
        stack.push_back(at + 1);
      } else if (i.op == PatternOp::Match) {
        match = true;
      }
    }
    return match;
  };
  // Whether the text cut here matches: the threads alive, re-run with the end anchor passing.
  auto ends_here = [&](bool at_start) {
    std::fill(probe.begin(), probe.end(), 0);
    for (uint32_t pc = 0; pc < n; ++pc) {
      if (current[pc] && code[pc].op == PatternOp::AssertEnd && add(probe, pc + 1, false, true)) {
        return true;
      }
    }
    return add(probe, 0, at_start, true);
  };
  matched = add(current, 0, true, false);
  size_t pos = 0;
  for (size_t k = 0; k < lengths.size(); ++k) {
    lengths[k] = matched || ends_here(k == 0);
    if (pos >= text.size()) break;
    const uint32_t cp = next_code_point(text, pos);
    std::fill(next.begin(), next.end(), 0);
    for (uint32_t pc = 0; pc < n; ++pc) {
      const PatternInstruction& i = code[pc];
      if (!current[pc] || (i.op != PatternOp::Char && i.op != PatternOp::Class)) continue;
      bool takes;
      if (i.op == PatternOp::Char) {
        takes = i.value == cp;
      } else {
        bool inside = false;
        for (uint32_t r = i.value; r < i.value + i.extra && r < program.ranges.size(); ++r) {
          inside = inside || (cp >= program.ranges[r].first && cp <= program.ranges[r].last);
        }
        takes = inside != i.negated;
      }
      if (takes) matched = add(next, pc + 1, false, false) || matched;
    }
    matched = add(next, 0, false, false) || matched;
    current.swap(next);
  }
}

// Whether the user's text from byte `at` holds a string the node accepts: its first k code
// points, for some k from `from_chars` to kMaxIdentifierExtension more, within the lengths
// and matching every pattern.
bool user_text_fits(const DecoderInputs& inputs, const SchemaNode& node, size_t at,
                    uint32_t from_chars) {
  const std::string_view from = std::string_view(inputs.user_text).substr(at);
  std::vector<uint8_t> fits(from_chars + kMaxIdentifierExtension + 1, 1), matches(fits.size());
  for (const PatternProgram& p : node.patterns) {
    pattern_prefix_matches(p, from, matches);
    for (size_t k = 0; k < fits.size(); ++k) fits[k] &= matches[k];
  }
  const uint32_t available = inputs.user_code_points_from[at];
  for (uint32_t k = from_chars; k < fits.size() && k <= available; ++k) {
    if (node.max_length >= 0 && k > static_cast<uint32_t>(node.max_length)) break;
    if (fits[k] && (node.min_length < 0 || k >= static_cast<uint32_t>(node.min_length))) return true;
  }
  return false;
}

}  // namespace brisel
