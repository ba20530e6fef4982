#pragma once
// One assistant turn: the prefill of the turn's tokens, the three-way decision, and greedy
// generation with forced tokens, reasoning limits, the repetition guard and, inside the call
// list, candidate tokens tested against the call decoder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema/call_decoder.h"

namespace brisel {

class Model;
struct Conversation;

enum class TurnDecision : uint8_t { None, Call, Empty, Answer };

// What a turn produced, for the result document.
struct TurnOutcome {
  std::vector<int32_t> reasoning_tokens, call_tokens, answer_tokens;
  std::vector<double> call_probs;  // one per call token
  double log_sum = 0.0;
  int32_t content_count = 0;
  int32_t generated = 0;
  int32_t input_count = 0;  // turn tokens run in the prefill
  double prefill_seconds = 0.0;
  double decode_seconds = 0.0;
  // Where the time went, for benchmarks: the three-way decision (inside the prefill time),
  // the generation steps inside the call list and outside it, and the value lookaheads
  // (enumeration scoring, branches), each one step made of several forward passes.
  double decision_seconds = 0.0;
  double call_step_seconds = 0.0;
  int32_t call_steps = 0;
  double free_step_seconds = 0.0;
  int32_t free_steps = 0;
  double lookahead_seconds = 0.0;
  int32_t lookaheads = 0;
  int32_t lookahead_passes = 0;
  bool truncated = false;    // the call list was still open when the turn ended
  bool empty_tools = false;  // no tools: the fixed empty call was placed
  // Not empty when the turn was not run because its tools block left no usable room: the
  // document's error text.
  std::string no_room;
  std::optional<CallDecoder> decoder;
  std::vector<std::string> triggered;  // the tools the call list was limited to
  TurnDecision decision = TurnDecision::None;
  float decision_confidence = 1.0f;
};

// Runs `tokens` as the next turn of the model's conversation and generates at most `budget`
// tokens. `triggered`: the compiled tools whose triggers matched a user input (the call list
// is then required and limited to them). Throws std::bad_alloc when the cache cannot grow.
// The first `kept_front` tokens (a tools block run with the turn) are never trimmed; the rest
// keeps its last tokens when it does not fit.
TurnOutcome run_turn(Model& model, Conversation& c, std::vector<int32_t> tokens, int32_t budget,
                     bool is_tool_result, std::vector<std::string> triggered,
                     size_t kept_front = 0);

// Makes sure `n` more positions fit in the conversation's cache, dropping (and re-running)
// older history when they do not.
void make_room(Model& model, Conversation& c, int32_t n);

}  // namespace brisel
