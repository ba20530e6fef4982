// Cutting the engine's replies at its layout ids.

#include "support/engine_reply.h"

#include <algorithm>

#include "conversation/prompt_layout.h"
#include "json/json_parser.h"
#include "json/json_writer.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

// The bytes the pieces ids[begin, end) stand for.
std::string text_of(const Tokenizer& tokenizer, const std::vector<int32_t>& ids, size_t begin,
                    size_t end) {
  std::string text;
  for (size_t i = begin; i < end; ++i) text += tokenizer.piece_text(ids[i]);
  return text;
}

}  // namespace

// Reads an optional reasoning block, then either a call list or an answer. Fields are filled along
// the way, so a false return can leave `r` partly written.
bool split_reply(const Tokenizer& tokenizer, Reply& r, std::string& why) {
  const std::vector<int32_t>& g = r.generated;
  // With -1, a line feed that does not encode to exactly one id is never split off below and stays
  // in the text that follows.
  const int32_t newline_id =
      tokenizer.encode("\n", false).size() == 1 ? tokenizer.encode("\n", false)[0] : -1;
  size_t i = 0;
  if (!g.empty() && g[0] == kReasoningStartId) {
    const size_t end = std::find(g.begin(), g.end(), kReasoningEndId) - g.begin();
    if (end == g.size()) {
      why = "reasoning not closed";
      return false;
    }
    r.reasoning = text_of(tokenizer, g, 1, end);
    i = end + 1;
    if (i < g.size() && g[i] == newline_id) {
      r.newline = true;
      ++i;
    }
  }
  if (i < g.size() && g[i] == kCallsStartId) {
    const size_t end = std::find(g.begin() + i, g.end(), kCallsEndId) - g.begin();
    // The list end must be second to last and the turn end last: with 10 ids, `end` has to be 8.
    // If no list end is found, `end` equals the size and the first test stops g[end + 1] from
    // reading past the vector.
    if (end + 2 != g.size() || g[end + 1] != kTurnEndId) {
      why = "call list not closed";
      return false;
    }
    r.calls = text_of(tokenizer, g, i + 1, end);
    // Parsing and writing the text again must give the same bytes, so a spelling the JSON writer
    // would not produce is refused.
    if (to_json_text(parse_json(*r.calls)) != *r.calls) {
      why = "calls not canonical";
      return false;
    }
    return true;
  }
  // Without a final turn end the answer runs to the last id; with one, that id is left out of the
  // text.
  r.closed = !g.empty() && g.back() == kTurnEndId;
  r.answer = text_of(tokenizer, g, i, g.size() - (r.closed ? 1 : 0));
  for (size_t k = i; k < g.size(); ++k) {
    if (tokenizer.is_control_id(g[k]) && !(r.closed && k + 1 == g.size())) {
      why = "control id inside the answer";
      return false;
    }
  }
  return true;
}

// Needs `answer` set whenever `calls` is not, which a successful split_reply ensures. The turn end
// is added even if `closed` is false.
std::vector<int32_t> encoded_reply(const Tokenizer& tokenizer, const Reply& r) {
  std::vector<int32_t> ids;
  auto add = [&](const std::vector<int32_t>& more) {
    ids.insert(ids.end(), more.begin(), more.end());
  };
  if (r.reasoning) {
    ids.push_back(kReasoningStartId);
    add(tokenizer.encode_plain(*r.reasoning, false));
    ids.push_back(kReasoningEndId);
    if (r.newline) add(tokenizer.encode("\n", false));
  }
  if (r.calls) {
    ids.push_back(kCallsStartId);
    add(tokenizer.encode_plain(*r.calls, false));
    ids.push_back(kCallsEndId);
  } else {
    add(tokenizer.encode_plain(*r.answer, false));
  }
  ids.push_back(kTurnEndId);
  return ids;
}

}  // namespace brisel
