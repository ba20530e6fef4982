// One user turn on the bench model, as a host sees it: brisel_init with 5 tools (all in the
// prompt) and with 20 tools (retrieval), a repeated identical init, and brisel_complete split
// into prefill, decision, decoding and result; the cost of a step inside the call list
// (candidate tokens tested against the decoder) against a free-text step, and of a pass of
// the value lookaheads, which are kept out of that ratio; and a cheap
// tools-block replacement against a full rebuild.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/process_state.h"
#include "brisel.h"
#include "completion/turn_decoding.h"
#include "completion/turn_result.h"
#include "conversation/conversation.h"
#include "conversation/prompt_layout.h"
#include "model_writer/synthetic_model.h"
#include "runtime/platform.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

// The bench model with a three-way head fixed on `bias` (call, empty, answer).
void load_bench(std::vector<float> bias) {
  static std::vector<float> loaded_bias{-1.0f};
  if (loaded_bias == bias) return;
  SyntheticSpec spec = *named_spec("bench");
  for (HeadSpec& head : spec.heads) {
    if (head.code != HeadCode::ThreeWay) continue;
    head.output_bias = bias;
    head.thresholds = {0.5f, 0.0f, 0.5f};
  }
  std::string error;
  const auto image = generate_model(spec, 1, &error);
  if (!image || brisel_load(image->data(), image->size()) != 0) std::abort();
  loaded_bias = bias;
}

// `count` distinct tools built from the examples' shapes.
std::string tools(int count) {
  std::string out = "[";
  const char* verbs[] = {"set", "get", "find", "send", "open"};
  const char* things[] = {"light", "alarm", "route", "message", "timer", "song", "door", "fan"};
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    const std::string name =
        std::string(verbs[i % 5]) + "_" + things[(i / 5 + i) % 8] + "_" + std::to_string(i);
    out += "{\"name\":\"" + name + "\",\"description\":\"" + verbs[i % 5] + " the " +
           things[(i / 5 + i) % 8] +
           "\",\"parameters\":{\"type\":\"object\",\"properties\":{\"target\":{\"type\":\"string\","
           "\"description\":\"what to act on\"},\"level\":{\"type\":\"integer\",\"minimum\":0,"
           "\"maximum\":10},\"mode\":{\"type\":\"string\",\"enum\":[\"on\",\"off\",\"auto\"]}},"
           "\"required\":[\"target\"]}}";
  }
  return out + "]";
}

void BM_Init(benchmark::State& state, int tool_count, bool repeated) {
  load_bench({20.0f, -20.0f, -20.0f});
  const std::string declared = tools(tool_count);
  int32_t prefix = 0;
  for (auto _ : state) {
    if (!repeated) {
      state.PauseTiming();
      brisel_init("other", "[]", nullptr);  // a different prefix, so the next one is built
      state.ResumeTiming();
    }
    prefix = brisel_init("{\"device\":\"phone\"}", declared.c_str(), nullptr);
  }
  state.counters["prefix_tokens"] = prefix;
  state.counters["retrieval"] = process_state().conversation->retrieval_mode;
}

// One turn through the driver's parts, timed separately.
void BM_Turn(benchmark::State& state, int tool_count, std::vector<float> bias) {
  load_bench(bias);
  if (brisel_init("{\"device\":\"phone\"}", tools(tool_count).c_str(), nullptr) < 0) std::abort();
  Model& model = *process_state().model;
  double prefill = 0, decision = 0, decoding = 0, result = 0, call_steps = 0, call_seconds = 0,
         free_steps = 0, free_seconds = 0, generated = 0, lookaheads = 0, lookahead_seconds = 0,
         lookahead_passes = 0;
  std::vector<char> out(1 << 16);
  for (auto _ : state) {
    brisel_reset();
    Conversation& c = *process_state().conversation;
    const std::string input = "set the light in the kitchen to level 7 please";
    c.grounding_text += "\n" + input;
    c.last_input = input;
    c.first_turn = false;
    std::vector<int32_t> tokens = turn_tokens(model.tokenizer(), TurnKind::ContinueUserTurn, input, false);
    const TurnOutcome outcome = run_turn(model, c, tokens, 96, false, {});
    const uint64_t t = monotonic_ns();
    bool awaiting = false;
    write_turn_result(model, c, outcome, false, out.data(), static_cast<int32_t>(out.size()), awaiting);
    result += static_cast<double>(monotonic_ns() - t) * 1e-9;
    prefill += outcome.prefill_seconds - outcome.decision_seconds;
    decision += outcome.decision_seconds;
    decoding += outcome.decode_seconds;
    call_steps += outcome.call_steps;
    call_seconds += outcome.call_step_seconds;
    free_steps += outcome.free_steps;
    free_seconds += outcome.free_step_seconds;
    lookaheads += outcome.lookaheads;
    lookahead_seconds += outcome.lookahead_seconds;
    lookahead_passes += outcome.lookahead_passes;
    generated += outcome.generated;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["prefill_ms"] = 1e3 * prefill / n;
  state.counters["decision_ms"] = 1e3 * decision / n;
  state.counters["decoding_ms"] = 1e3 * decoding / n;
  state.counters["result_ms"] = 1e3 * result / n;
  state.counters["generated"] = generated / n;
  if (call_steps > 0 && free_steps > 0) {
    const double call_step = call_seconds / call_steps, free_step = free_seconds / free_steps;
    state.counters["call_step_ms"] = 1e3 * call_step;
    state.counters["free_step_ms"] = 1e3 * free_step;
    state.counters["constrained_ratio"] = call_step / free_step;
  }
  // A lookahead scores whole values with full-vocabulary passes; its cost is per pass.
  state.counters["lookaheads"] = lookaheads / n;
  if (lookahead_passes > 0) {
    state.counters["lookahead_pass_ms"] = 1e3 * lookahead_seconds / lookahead_passes;
  }
}

// Alternating inputs that select different tools: with swaps allowed each change relocates
// the history behind a new block; with swaps used up each change rebuilds from the prefix.
void BM_BlockChange(benchmark::State& state, bool cheap) {
  load_bench({20.0f, -20.0f, -20.0f});
  if (brisel_init("", tools(20).c_str(), nullptr) < 0) std::abort();
  Conversation& c = *process_state().conversation;
  std::vector<char> out(1 << 16);
  brisel_complete("set the alarm for seven", 1, out.data(), static_cast<int32_t>(out.size()));
  const char* inputs[] = {"send a message to Ann", "open the door", "find a route home",
                          "get the song playing"};
  int i = 0;
  for (auto _ : state) {
    c.block_swaps = cheap ? 0 : 3;
    brisel_complete(inputs[i++ % 4], 1, out.data(), static_cast<int32_t>(out.size()));
  }
  state.counters["history_tokens"] = static_cast<double>(c.history_tokens.size());
}

// A huge user input (10 MB took 5.4 s and 443 MB when all of it was tokenized): only what the
// turn can keep is tokenized. "tokenized_bytes" is the tokenizer's work for the turn.
void BM_HugeInput(benchmark::State& state) {
  load_bench({20.0f, -20.0f, -20.0f});
  if (brisel_init("", tools(state.range(0)).c_str(), nullptr) < 0) std::abort();
  std::string input;
  while (input.size() < (10u << 20)) input += "turn on the kitchen lights and then ";
  std::vector<char> out(1 << 16);
  const Tokenizer& tokenizer = process_state().model->tokenizer();
  uint64_t tokenized = 0;
  for (auto _ : state) {
    const uint64_t before = tokenizer.encoded_bytes();
    brisel_complete(input.c_str(), 8, out.data(), static_cast<int32_t>(out.size()));
    tokenized = tokenizer.encoded_bytes() - before;
    brisel_reset();
  }
  state.counters["input_bytes"] = static_cast<double>(input.size());
  state.counters["tokenized_bytes"] = static_cast<double>(tokenized);
}

BENCHMARK_CAPTURE(BM_Init, tools5, 5, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Init, tools5_repeated, 5, true)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_Init, tools20, 20, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Init, tools20_repeated, 20, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_Turn, call_5_tools, 5, std::vector<float>{20.0f, -20.0f, -20.0f})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Turn, call_20_tools, 20, std::vector<float>{20.0f, -20.0f, -20.0f})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_BlockChange, cheap_replacement, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);
BENCHMARK_CAPTURE(BM_BlockChange, full_rebuild, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);
BENCHMARK(BM_HugeInput)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace brisel
