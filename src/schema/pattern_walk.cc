// The pattern walk, and what the decoder asks with it: whether a pattern can match at all
// within a length, and which strings of the user's text a node accepts.

#include "schema/pattern_walk.h"

#include <algorithm>

#include "schema/call_decoder_internal.h"
#include "schema/pattern_code_point.h"

namespace brisel {

namespace {

constexpr uint32_t kMaxIdentifierExtension = 48;  // code points tried past an occurrence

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
  // Once set it stays set, because a match that ends before the cut also holds for each longer
  // prefix. For "ab" on "xabz", k = 3 and k = 4 are both true. For "ab$" it stays false, and k = 3
  // is true through ends_here alone.
  bool matched = false;  // a match that does not depend on where the text ends
  // Adds the closure of `start`; true when it reaches Match.
  auto add = [&](std::vector<uint8_t>& set, uint32_t start, bool at_start, bool at_end) {
    bool match = false;
    stack.assign(1, start);
    while (!stack.empty()) {
      const uint32_t at = stack.back();
      stack.pop_back();
      if (at >= n || set[at]) continue;
      // An end anchor that does not pass is still flagged in the set. ends_here relies on that to
      // resume from it.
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
        // The walk goes on after a match, since the caller needs the complete set for the next
        // code point.
        match = true;
      }
    }
    return match;
  };
  // Whether the text cut here matches: the threads alive, re-run with the end anchor passing.
  auto ends_here = [&](bool at_start) {
    // One clearing serves all the adds below, so a cut visits each instruction at most once. The
    // probe is separate from `current`, which must keep the threads as they are when the text
    // continues.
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
    // The whole text has been judged by now. Entries for lengths beyond it keep the 0 from the
    // fill above.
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
    // Instruction 0 is seeded again at each position, so a match may begin anywhere in the text.
    matched = add(next, 0, false, false) || matched;
    current.swap(next);
  }
}

}  // namespace

// Resets the walk to position 0, the one place where a start anchor passes; feed seeds with
// `at_start` false.
void PatternWalk::start() {
  threads_.assign(n_, 0);
  matched_ = false;
  add(threads_, 0, true);
}

// Advances the threads over one code point known only to lie in [lo, hi]. A thread moves on if at
// least one value of the interval suits it, so the new set covers what any of those values could
// lead to. With lo == hi the step is exact.
void PatternWalk::feed(uint32_t lo, uint32_t hi) {
  next_.assign(n_, 0);
  for (uint32_t pc = 0; pc < n_; ++pc) {
    const PatternInstruction& i = code_[pc];
    if (threads_[pc] && (i.op == PatternOp::Char || i.op == PatternOp::Class) &&
        accepts(i, lo, hi)) {
      add(next_, pc + 1, false);
    }
  }
  add(next_, 0, false);
  threads_.swap(next_);
}

// Whether Match can be reached by consuming at most `more` further code points. The search goes
// level by level, the level being the code points consumed: splits, jumps and end anchors are free
// and join `queue`, while Char and Class cost one and join `later`. For "ab{2}" right after
// start(), Match comes up at level 3, so reachable(2) is false and reachable(3) true. Instruction
// 0 needs no new seed per level, as beginning a match later never makes it cheaper.
bool PatternWalk::reachable(int64_t more) const {
  if (matched_) return true;
  // Two states per instruction, at pc * 2 + ended. `ended` means an end anchor was passed, after
  // which nothing may be consumed: in "a$b" the "b" is reached only in that state and leads
  // nowhere.
  std::vector<int64_t> cost(2 * static_cast<size_t>(n_), INT64_MAX);
  std::vector<std::pair<uint32_t, bool>> queue, later;
  for (uint32_t pc = 0; pc < n_; ++pc) {
    if (threads_[pc]) {
      cost[pc * 2] = 0;
      queue.emplace_back(pc, false);
    }
  }
  for (int64_t level = 0; level <= more && (!queue.empty() || !later.empty()); ++level) {
    while (!queue.empty()) {
      const auto [pc, ended] = queue.back();
      queue.pop_back();
      const PatternInstruction& i = code_[pc];
      auto reach = [&](uint32_t to, bool to_ended, bool consume) {
        if (to >= n_) return;
        int64_t& c = cost[to * 2 + to_ended];
        // Only a strictly cheaper arrival is queued, which also makes loops of free instructions
        // end.
        if (c <= level + consume) return;
        c = level + consume;
        (consume ? later : queue).emplace_back(to, to_ended);
      };
      switch (i.op) {
        case PatternOp::Match:
          return true;
        case PatternOp::Char:
        case PatternOp::Class:
          if (!ended) reach(pc + 1, false, true);
          break;
        case PatternOp::Split:
          reach(i.value, ended, false);
          reach(i.extra, ended, false);
          break;
        case PatternOp::Jump:
          reach(i.value, ended, false);
          break;
        case PatternOp::AssertEnd:
          reach(pc + 1, true, false);
          break;
        case PatternOp::AssertStart:
          break;
      }
    }
    queue.swap(later);
  }
  return false;
}

// Adds the closure of `start` to `set`. An end anchor is flagged but not followed, because the
// walk does not know where the text ends; reachable() resolves it.
void PatternWalk::add(std::vector<uint8_t>& set, uint32_t start, bool at_start) {
  stack_.assign(1, start);
  while (!stack_.empty()) {
    const uint32_t at = stack_.back();
    stack_.pop_back();
    if (at >= n_ || set[at]) continue;
    set[at] = 1;
    const PatternInstruction& i = code_[at];
    if (i.op == PatternOp::Split) {
      stack_.push_back(i.extra);
      stack_.push_back(i.value);
    } else if (i.op == PatternOp::Jump) {
      stack_.push_back(i.value);
    } else if (i.op == PatternOp::AssertStart && at_start) {
      stack_.push_back(at + 1);
    } else if (i.op == PatternOp::Match) {
      matched_ = true;
    }
  }
}

// Whether some code point in [lo, hi] satisfies the instruction. A plain class needs one
// overlapping range. A negated class needs one value outside its ranges, so `uncovered` climbs to
// the first value they leave free. For [^a-z], the interval 'x' to '~' moves it to '{', which is
// accepted, while 'a' to 'z' moves it past hi and is refused.
bool PatternWalk::accepts(const PatternInstruction& i, uint32_t lo, uint32_t hi) const {
  if (i.op == PatternOp::Char) return i.value >= lo && i.value <= hi;
  uint32_t uncovered = lo;  // ranges are sorted and merged
  bool overlap = false;
  for (uint32_t r = i.value; r < i.value + i.extra && r < program_.ranges.size(); ++r) {
    const PatternRange& range = program_.ranges[r];
    if (range.last < lo || range.first > hi) continue;
    overlap = true;
    if (range.first > uncovered) break;
    // Adding one to UINT32_MAX would wrap to 0 and make a covered value look free.
    uncovered = std::max(uncovered, range.last == UINT32_MAX ? range.last : range.last + 1);
  }
  return i.negated ? uncovered <= hi && uncovered >= lo : overlap;
}

// The code points that a started multi-byte sequence can still become. `typed` must not be empty
// and its first byte must be a multi-byte lead. Missing continuation bytes count as 0x80 for the
// low end and 0xBF for the high end: E2 82 gives 0x2080 to 0x20BF.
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
  // The plain bit arithmetic also yields values that UTF-8 forbids. E0 alone would begin at 0, an
  // overlong form, and is raised to 0x800; ED is cut off before the surrogates, and F4 at
  // 0x10FFFF.
  lo = std::max<uint32_t>(lo, length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000);
  hi = std::min<uint32_t>(hi, lead == 0xED ? 0xD7FF : 0x10FFFF);
  return {lo, hi};
}

bool pattern_reachable(const PatternProgram& program, int64_t more) {
  PatternWalk walk(program);
  if (!walk.usable()) return false;
  walk.start();
  return walk.reachable(more);
}

// Whether the user's text from byte offset `at` has a prefix of at least `from_chars` code points
// that meets the node's length limits and matches all its patterns at that same length. With
// from_chars 5, min_length 8 and max_length 10, only prefixes of 8, 9 and 10 can succeed.
bool user_text_fits(const DecoderInputs& inputs, const SchemaNode& node, size_t at,
                    uint32_t from_chars) {
  const std::string_view from = std::string_view(inputs.user_text).substr(at);
  // Index k stands for a prefix of k code points, hence the extra entry for k = 0. `fits` begins
  // as all ones, so a node without patterns is decided by the lengths alone.
  std::vector<uint8_t> fits(from_chars + kMaxIdentifierExtension + 1, 1), matches(fits.size());
  for (const PatternProgram& p : node.patterns) {
    pattern_prefix_matches(p, from, matches);
    for (size_t k = 0; k < fits.size(); ++k) fits[k] &= matches[k];
  }
  const uint32_t available = inputs.user_code_points_from[at];
  for (uint32_t k = from_chars; k < fits.size() && k <= available; ++k) {
    if (node.max_length >= 0 && k > static_cast<uint32_t>(node.max_length)) break;
    if (fits[k] && (node.min_length < 0 || k >= static_cast<uint32_t>(node.min_length)))
      return true;
  }
  return false;
}

}  // namespace brisel
