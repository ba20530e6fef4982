/*
 * Turns a finished turn's outcome into the result document in the caller's buffer. A turn with the
 * fixed empty call, or one with no room, gets its own short document and returns early with the
 * awaiting flag cleared. Otherwise the tokens become text, join the counters in one input struct,
 * and are composed into a document with hooks that reach back into the conversation. The composed
 * result then sets the awaiting flag.
 */
#include "completion/turn_result.h"

#include <cmath>

#include "completion/result_document.h"
#include "conversation/conversation.h"
#include "grounding/exclusions.h"
#include "grounding/repair_calls.h"
#include "grounding/ungrounded_report.h"
#include "inference/forward.h"
#include "model/model.h"
#include "probes/embedding.h"
#include "probes/probe_state.h"
#include "runtime/platform.h"

namespace brisel {
namespace {

// A zero or negative time gives 0 instead of a division by zero; 120 tokens in 0.5 s give 240.
double per_second(double count, double seconds) { return seconds > 0.0 ? count / seconds : 0.0; }

double peak_ram_mb() {
  return static_cast<double>(peak_resident_bytes()) / 1048576.0;  // 0 when unknown
}

// The score head's probability over the conversation: its own state when it has followed
// every position, else a side run over the whole history.
double conversation_score(Model& model, Conversation& c) {
  // -1 lies outside the 0 to 1 range of a probability, so it can't be confused with a real score.
  if (model.probe_head(HeadCode::Score) == nullptr) return -1.0;
  if (c.probes.active && c.probes.score() != nullptr) {
    const double x = c.probes.score()->head_output()[0];
    // The logistic function maps the raw output to a probability: 0 gives 0.5, 2 gives about 0.88.
    return 1.0 / (1.0 + std::exp(-x));
  }
  // Works on a copy, prefix before history, so the conversation's own token lists stay unchanged.
  std::vector<int32_t> ids = c.prefix_tokens;
  ids.insert(ids.end(), c.history_tokens.begin(), c.history_tokens.end());
  return score_probability(model, *c.forward, ids);
}

}  // namespace

void write_turn_result(Model& model, Conversation& c, const TurnOutcome& outcome,
                       bool is_tool_result, char* out, int32_t out_capacity,
                       bool& awaiting_tool_result) {
  if (outcome.empty_tools) {
    copy_result(empty_tools_document(per_second(outcome.input_count, outcome.prefill_seconds),
                                     peak_ram_mb()),
                out, out_capacity);
    awaiting_tool_result = false;
    return;
  }
  if (!outcome.no_room.empty()) {
    copy_result(no_room_document(outcome.no_room, peak_ram_mb()), out, out_capacity);
    awaiting_tool_result = false;
    return;
  }
  const Tokenizer& tokenizer = model.tokenizer();
  ResultInputs in;
  in.calls_text = decode_trimmed(tokenizer, outcome.call_tokens);
  in.has_call_tokens = !outcome.call_tokens.empty();
  in.reasoning_text = decode_trimmed(tokenizer, outcome.reasoning_tokens);
  in.answer_text = decode_trimmed(tokenizer, outcome.answer_tokens);
  in.call_probs = outcome.call_probs;
  in.log_sum = outcome.log_sum;
  in.content_count = outcome.content_count;
  in.generated = outcome.generated;
  in.input_token_count = outcome.input_count;
  in.prefill_seconds = outcome.prefill_seconds;
  in.decode_seconds = outcome.decode_seconds;
  in.truncated = outcome.truncated;
  // Without a decoder, the emitted field keeps its default.
  if (outcome.decoder) in.emitted = outcome.decoder->emitted();
  in.triggered = outcome.triggered;
  in.is_tool_result = is_tool_result;
  in.peak_ram_mb = peak_ram_mb();

  const GroundingContext context{c.last_input, c.context_text, c.grounding_text, c.tools_text,
                                 &c.compiled_tools};
  // The lambdas hold references to the local context and to the parameters, so the hooks must not
  // outlive this call.
  ResultHooks hooks;
  hooks.repair_calls = [&](std::string_view calls, RepairFlags& flags) {
    return repair_calls(calls, context, flags);
  };
  hooks.ungrounded = [&](std::string_view calls) {
    return ungrounded_arguments(calls, c.grounding_text, &c.compiled_tools);
  };
  hooks.query_negated = [&] { return query_is_negated(c.last_input); };
  hooks.restore_declared_names = [&](std::string_view calls) {
    return restore_declared_names(calls, c.tool_entries);
  };
  // As a hook, the possible side run over the whole history costs nothing unless it is called.
  hooks.score_probability = [&] { return conversation_score(model, c); };
  const ComposedResult result = compose_result(in, hooks);
  copy_result(result.document, out, out_capacity);
  awaiting_tool_result = result.awaiting_tool_result;
}

}  // namespace brisel
