#pragma once
// Whether a string being written can still match a pattern: the walk over its code points,
// and the pattern questions the decoder asks of a schema and of the user's text.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/pattern_program.h"
#include "schema/tool_schema.h"

namespace brisel {

struct DecoderInputs;

// A code point being written (UTF-8 bytes or \u digits still to come) lies in [first, last].
struct PartialCodePoint {
  uint32_t first = 1;
  uint32_t last = 0;  // first > last: none
};

PartialCodePoint utf8_range(std::string_view typed);

// The pattern search run over a text one code point at a time: the set of threads (as in
// pattern_search, instruction 0 seeded again at each position) and whether a match that does
// not depend on where the text ends has been seen. reachable() then asks how many more code
// points the nearest Match needs, any code point being free to choose: a 0-1 breadth-first
// walk over the instructions. Each step costs the program size.
class PatternWalk {
 public:
  explicit PatternWalk(const PatternProgram& program)
      : program_(program), code_(program.instructions), n_(static_cast<uint32_t>(code_.size())) {}

  bool usable() const { return program_.valid && n_ > 0 && n_ <= kMaxPatternInstructions; }

  void start() {
    threads_.assign(n_, 0);
    matched_ = false;
    add(threads_, 0, true);
  }

  void load(const std::vector<uint8_t>& threads, bool matched) {
    threads_ = threads;
    matched_ = matched;
  }
  const std::vector<uint8_t>& threads() const { return threads_; }
  bool matched() const { return matched_; }

  // One code point, any of [lo, hi]: the threads some value keeps (their union, which may let
  // through a text no single value continues).
  void feed(uint32_t lo, uint32_t hi) {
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

  // Whether a Match is at most `more` code points away (the end anchor passes by ending the
  // text there; the start anchor no longer passes).
  bool reachable(int64_t more) const {
    if (matched_) return true;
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

 private:
  void add(std::vector<uint8_t>& set, uint32_t start, bool at_start) {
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

  // Whether the instruction takes some code point of [lo, hi].
  bool accepts(const PatternInstruction& i, uint32_t lo, uint32_t hi) const {
    if (i.op == PatternOp::Char) return i.value >= lo && i.value <= hi;
    uint32_t uncovered = lo;  // ranges are sorted and merged
    bool overlap = false;
    for (uint32_t r = i.value; r < i.value + i.extra && r < program_.ranges.size(); ++r) {
      const PatternRange& range = program_.ranges[r];
      if (range.last < lo || range.first > hi) continue;
      overlap = true;
      if (range.first > uncovered) break;
      uncovered = std::max(uncovered, range.last == UINT32_MAX ? range.last : range.last + 1);
    }
    return i.negated ? uncovered <= hi && uncovered >= lo : overlap;
  }

  const PatternProgram& program_;
  const std::vector<PatternInstruction>& code_;
  uint32_t n_;
  std::vector<uint8_t> threads_, next_;
  std::vector<uint32_t> stack_;
  bool matched_ = false;
};

bool pattern_reachable(const PatternProgram& program, int64_t more);
void pattern_prefix_matches(const PatternProgram& program, std::string_view text,
                            std::vector<uint8_t>& lengths);
bool user_text_fits(const DecoderInputs& inputs, const SchemaNode& node, size_t at,
                    uint32_t from_chars);

}  // namespace brisel
