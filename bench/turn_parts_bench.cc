// Per-turn costs outside the model: building a turn's tokens with the markers placed by id
// against encoding the whole turn text (ratio), a trigger search over the bounded input, the
// retrieval selection over many tools, and composing the result document.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "completion/result_document.h"
#include "conversation/prompt_layout.h"
#include "conversation/tool_index.h"
#include "conversation/trigger_rules.h"
#include "model_writer/piece_list.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

// Measures parts of a turn in isolation, each with inputs fixed in advance. The token benchmarks
// share one tokenizer, built on first use and kept for the rest of the process, and one request
// text; two time a single way of building the tokens and a third alternates both. The trigger
// benchmarks compile their pattern once, then search with a new budget in each iteration. Tool
// selection and result composing reuse synthetic inputs prepared before their loops, so that
// preparation is not timed.
const Tokenizer& tokenizer() {
  static const Tokenizer t = [] {
    std::vector<uint8_t> blob = *write_tokenizer_blob(*trained_vocabulary(kTrainedPieces), nullptr);
    return *Tokenizer::load(blob.data(), blob.size(), 0);
  }();
  return t;
}

// The "ã" takes two bytes in UTF-8, and size() counts bytes, which is what the byte rates below
// need.
const std::string kInput =
    "turn on the kitchen lights and set the thermostat to 21 degrees, then remind me at 7pm "
    "to call Anna about the trip to São Paulo next Tuesday";

void BM_TurnTokensByMarkerIds(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(turn_tokens(tokenizer(), TurnKind::NewUserTurn, kInput, false));
  }
  // Counts the request's bytes without the markers, as the whole-text benchmark does, so the two
  // rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInput.size()));
}
BENCHMARK(BM_TurnTokensByMarkerIds);

void BM_TurnTokensWholeText(benchmark::State& state) {
  // The markers are fetched once, outside the timing; turn_text stays inside the loop, so joining
  // the text is timed along with encoding it.
  const LayoutMarkers m = layout_markers(tokenizer());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tokenizer().encode(turn_text(m, TurnKind::NewUserTurn, kInput, false), false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInput.size()));
}
BENCHMARK(BM_TurnTokensWholeText);

// Both ways in one run: the ratio of the plain builder's time to whole-text encoding.
void BM_TurnTokensRatio(benchmark::State& state) {
  const LayoutMarkers m = layout_markers(tokenizer());
  double by_id = 0, whole = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Fifty calls between clock readings keep the cost of the readings small, and alternating the
    // two ways spreads a slow spell of the machine over both sums.
    for (int i = 0; i < 50; ++i) {
      benchmark::DoNotOptimize(turn_tokens(tokenizer(), TurnKind::NewUserTurn, kInput, false));
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
      benchmark::DoNotOptimize(
          tokenizer().encode(turn_text(m, TurnKind::NewUserTurn, kInput, false), false));
    }
    auto t2 = std::chrono::steady_clock::now();
    by_id += std::chrono::duration<double>(t1 - t0).count();
    whole += std::chrono::duration<double>(t2 - t1).count();
  }
  // Below 1 the marker ids are cheaper: 2 ms against 8 ms gives 0.25. A zero total reports 0
  // instead of dividing by zero.
  state.counters["by_id_over_whole"] = whole > 0 ? by_id / whole : 0;
}
BENCHMARK(BM_TurnTokensRatio);

// A realistic trigger and a nested repetition over the whole searched length.
void BM_TriggerSearch(benchmark::State& state) {
  const char* patterns[] = {"\\b(turn|switch) (on|off)\\b", "(a|b)*c"};
  TriggerPattern pattern;
  compile_trigger_pattern(patterns[state.range(0)], pattern);
  // Neither pattern can match a text of only "a": one needs "turn" or "switch", the other a "c".
  // No search can therefore end early on a match.
  const std::string text(kTriggerSearchBytes, 'a');
  for (auto _ : state) {
    TriggerBudget budget;
    benchmark::DoNotOptimize(trigger_matches(pattern, text, budget));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TriggerSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Hostile triggers, one turn's search each: back-references that backtrack exponentially,
// and twenty large counted repeats against a long input. "steps" is the matcher's work.
void BM_HostileTriggers(benchmark::State& state) {
  struct Case {
    const char* pattern;
    int copies;
    std::string text;
  };
  // Every pattern ends in "x", which no text holds, so each search must fail. The last one would
  // also need 300 * 300 = 90,000 letters, and its text has 4,000.
  const Case cases[] = {{"(a+)+\\1x", 1, std::string(28, 'a')},
                        {"(a*)*\\1x", 1, std::string(30, 'a')},
                        {"(a{300}){300}x", 20, std::string(4000, 'a')}};
  const Case& c = cases[state.range(0)];
  TriggerPattern pattern;
  compile_trigger_pattern(c.pattern, pattern);
  std::vector<TriggerRule> rules(static_cast<size_t>(c.copies), TriggerRule{"t", {pattern}});
  uint64_t steps = 0;
  for (auto _ : state) {
    // One budget covers all the rules of a search, so the twenty copies draw on it together; a new
    // one per iteration keeps the passes alike.
    TriggerBudget budget;
    benchmark::DoNotOptimize(find_triggered(rules, c.text, budget));
    // Overwritten, not summed: the counter shows the last iteration's work.
    steps = budget.used();
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_HostileTriggers)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SelectTools(benchmark::State& state) {
  const size_t tools = static_cast<size_t>(state.range(0));
  constexpr size_t kDim = 256;
  std::vector<std::vector<float>> vectors(tools, std::vector<float>(kDim));
  for (size_t t = 0; t < tools; ++t) {
    // Values run from 0 to 12; tool 1 at k = 2 gets (31 + 14) % 13 = 6. Tools 13 apart get
    // identical vectors, so both sizes include duplicates.
    for (size_t k = 0; k < kDim; ++k) vectors[t][k] = static_cast<float>((t * 31 + k * 7) % 13);
  }
  std::vector<float> query(kDim, 0.25f);
  for (auto _ : state) benchmark::DoNotOptimize(select_tools(query, vectors, 5));
}
BENCHMARK(BM_SelectTools)->Arg(20)->Arg(200);

void BM_ComposeResult(benchmark::State& state) {
  ResultInputs outcome;
  outcome.calls_text = R"([{"name":"set_light","arguments":{"room":"kitchen","on":true}},)"
                       R"({"name":"set_thermostat","arguments":{"celsius":21}}])";
  outcome.has_call_tokens = true;
  outcome.call_probs.assign(40, 0.9);
  outcome.reasoning_text = "The user wants the kitchen lights on and the heating at 21.";
  for (auto _ : state) benchmark::DoNotOptimize(compose_result(outcome, ResultHooks{}));
}
BENCHMARK(BM_ComposeResult);

}  // namespace
}  // namespace brisel
