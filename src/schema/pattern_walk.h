#pragma once
// Whether a string being written can still match a pattern: the walk over its code points,
// and the pattern questions the decoder asks of a schema and of the user's text.

#include <cstddef>
#include <cstdint>
#include <string_view>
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

// The code points a UTF-8 sequence can still spell, given its first bytes (lead included).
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

  void start();

  void load(const std::vector<uint8_t>& threads, bool matched) {
    threads_ = threads;
    matched_ = matched;
  }
  const std::vector<uint8_t>& threads() const { return threads_; }
  bool matched() const { return matched_; }

  // One code point, any of [lo, hi]: the threads some value keeps (their union, which may let
  // through a text no single value continues).
  void feed(uint32_t lo, uint32_t hi);

  // Whether a Match is at most `more` code points away (the end anchor passes by ending the
  // text there; the start anchor no longer passes).
  bool reachable(int64_t more) const;

 private:
  void add(std::vector<uint8_t>& set, uint32_t start, bool at_start);

  // Whether the instruction takes some code point of [lo, hi].
  bool accepts(const PatternInstruction& i, uint32_t lo, uint32_t hi) const;

  const PatternProgram& program_;
  const std::vector<PatternInstruction>& code_;
  uint32_t n_;
  std::vector<uint8_t> threads_, next_;
  std::vector<uint32_t> stack_;
  bool matched_ = false;
};

// Whether some text of at most `more` code points makes the pattern match.
bool pattern_reachable(const PatternProgram& program, int64_t more);

// Whether the user's text from byte `at` holds a string the node accepts: its first k code
// points, for some k from `from_chars` to a few dozen more, within the lengths and matching
// every pattern.
bool user_text_fits(const DecoderInputs& inputs, const SchemaNode& node, size_t at,
                    uint32_t from_chars);

}  // namespace brisel
