// Cost of the call repair on one turn: a realistic three-call list against user inputs of
// growing length, and the ungrounded report, in bytes of query per second.

#include <benchmark/benchmark.h>

#include <string>

#include "grounding/repair_calls.h"
#include "grounding/repair_setup.h"
#include "grounding/ungrounded_report.h"

namespace brisel {
namespace {

// Each tool has required and optional string, boolean or number parameters, and kCalls must keep
// using these tool and argument names to stay matched to the declarations.
constexpr const char* kTools = R"([
 {"name":"set_light","description":"Switch a light","parameters":{"type":"object","properties":{
   "room":{"type":"string"},"power":{"type":"boolean"},"brightness":{"type":"number"}},
   "required":["room","power"]}},
 {"name":"send_message","parameters":{"type":"object","properties":{
   "recipient":{"type":"string"},"body":{"type":"string"},"phone":{"type":"string"}},
   "required":["recipient","body"]}},
 {"name":"create_event","parameters":{"type":"object","properties":{
   "title":{"type":"string"},"start_date":{"type":"string"},"location":{"type":"string",
   "description":"place on the map"}},"required":["title","start_date"]}}])";

// Several values differ from kSentence on purpose of comparison: power is false against "Turn on",
// the phone lacks "+1 (415)", the date is not next Friday, and the location is shorter than "Blue
// Bottle Coffee, Oakland".
constexpr const char* kCalls =
    R"([{"name":"set_light","arguments":{"room":"kitchen","power":false,"brightness":40}},)"
    R"({"name":"send_message","arguments":{"recipient":"Ann","body":"running late","phone":"555 0100"}},)"
    R"({"name":"create_event","arguments":{"title":"team sync","start_date":"2024-01-01T10:00",)"
    R"("location":"Blue Bottle"}}])";

// The trailing space keeps repeated copies apart. One copy is 160 bytes, which is why the smallest
// benchmark argument is 160.
constexpr const char* kSentence =
    "Turn on the kitchen light at 40, text Ann at +1 (415) 555-0100 that I'm running late, and "
    "schedule Team Sync next Friday at Blue Bottle Coffee, Oakland please. ";

// One turn whose query repeats the request sentence to at least `query_bytes`.
RepairSetup turn_of(size_t query_bytes) {
  // Only whole sentences are appended, so the size rounds up: 160 gives one copy, 10 * 1024 gives
  // 64, and 0 leaves the query empty.
  std::string query;
  while (query.size() < query_bytes) query += kSentence;
  return RepairSetup(kTools, R"({"date":"2025-03-12T09:00:00Z"})", query);
}

void BM_RepairCalls(benchmark::State& state) {
  // Built before the loop, so the setup cost stays out of the timing.
  const RepairSetup turn = turn_of(static_cast<size_t>(state.range(0)));
  const GroundingContext cx = turn.context();
  for (auto _ : state) {
    // Fresh flags for each pass, so nothing recorded by one repair carries into the next.
    RepairFlags flags;
    benchmark::DoNotOptimize(repair_calls(kCalls, cx, flags));
  }
  // The rate counts query bytes only, not those of the call list.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * turn.query.size()));
}
BENCHMARK(BM_RepairCalls)->Arg(160)->Arg(10 * 1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

void BM_UngroundedArguments(benchmark::State& state) {
  const RepairSetup turn = turn_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Takes the unrepaired kCalls, so this cost is independent of repair_calls.
    benchmark::DoNotOptimize(ungrounded_arguments(kCalls, turn.grounding, &turn.compiled));
  }
  // Counts the grounding text, since that is what the report is given here, rather than the query
  // alone.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * turn.grounding.size()));
}
BENCHMARK(BM_UngroundedArguments)->Arg(160)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brisel
