// The constrained decoder's hot operations: copying a CallDecoder in the middle of a document
// (every token test works on a copy), feeding one token's bytes to a copy, testing all 256
// bytes of a state, and compiling every declaration list of the function-calling corpus.
// Two tool sets: one small tool, and a list the size of a typical multi-tool corpus record
// (six tools, fifty-odd arguments with descriptions, enumerations, bounds, nested objects).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/tool_declarations.h"
#include "json/json_parser.h"
#include "runtime/platform.h"
#include "schema/bfcl_records.h"
#include "schema/call_decoder.h"
#include "schema/tool_schema.h"

namespace brisel {
namespace {

constexpr std::string_view kSmallTools =
    R"([{"name":"set_lights","parameters":{"type":"object","properties":{)"
    R"("room":{"type":"string","enum":["kitchen","hall","bedroom"]},"power":{"type":"boolean"},)"
    R"("level":{"type":"integer","minimum":0,"maximum":100}},"required":["room","power"]}}])";

// Six tools of the kind the corpus holds; the last one nests arrays of objects.
std::string large_tools() {
  std::string text = "[";
  const char* names[] = {"get_weather", "find_restaurant", "send_email", "set_alarm",
                         "convert_currency"};
  for (const char* name : names) {
    text += R"({"name":")" + std::string(name) +
            R"(","description":"Looks something up for the user and returns a short summary.",)"
            R"("parameters":{"type":"object","properties":{)";
    for (int i = 0; i < 9; ++i) {
      const std::string p = "argument_" + std::to_string(i);
      if (i > 0) text += ",";
      switch (i % 3) {
        case 0:
          text +=
              '"' + p + R"(":{"type":"string","description":"One of 'low', 'medium', 'high'."})";
          break;
        case 1:
          text += '"' + p +
                  R"(":{"type":"integer","minimum":1,"maximum":500,"description":"A count."})";
          break;
        default:
          text += '"' + p +
                  R"(":{"type":"string","maxLength":64,"description":"Free text, e.g. a city."})";
      }
    }
    text += R"(},"required":["argument_0","argument_1"]}},)";
  }
  text += R"({"name":"book_trip","description":"Books a trip for several travellers.",)"
          R"("parameters":{"type":"object","properties":{)"
          R"("destination":{"type":"string","description":"City and country"},)"
          R"("start_date":{"type":"string","format":"date"},)"
          R"("nights":{"type":"integer","minimum":1,"maximum":60},)"
          R"("class":{"type":"string","enum":["economy","premium","business","first"]},)"
          R"("travellers":{"type":"array","minItems":1,"maxItems":9,"items":{"type":"object",)"
          R"("properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0},)"
          R"("seat":{"type":"string","pattern":"^[0-9]{1,2}[A-F]$"},)"
          R"("meals":{"type":"array","items":{"type":"string","enum":["veg","vegan","halal"]},)"
          R"("uniqueItems":true}},"required":["name","age"]}}},)"
          R"("required":["destination","start_date","travellers"]}}])";
  return text;
}

struct Fixture {
  ToolSet tools;
  CallDecoder decoder;
};

// A decoder fed `prefix`; the prefix must be accepted.
Fixture make_fixture(std::string_view declarations, std::string_view prefix) {
  Fixture f;
  f.tools = compile_tools(normalize_tools(minify_json(declarations)).text);
  f.decoder = CallDecoder::create(&f.tools, true, {}, "book a trip to Oslo for Ann and Bo");
  if (!f.decoder.accept(prefix)) f.decoder = {};
  return f;
}

struct State {
  const char* label;
  bool large;
  std::string_view prefix;
  std::string_view token;  // the bytes of one likely next token
};

constexpr State kStates[] = {
    {"small/tool_name", false, R"([{"name":"set_)", "lights"},
    {"small/enum_value", false, R"([{"name":"set_lights","arguments":{"room":"kit)", "chen\""},
    {"small/number", false,
     R"([{"name":"set_lights","arguments":{"room":"hall","power":true,"level":4)", "2}"},
    {"large/tool_name", true, R"([{"name":"book)", "_trip"},
    {"large/nested_item", true,
     R"([{"name":"book_trip","arguments":{"destination":"Oslo, Norway","start_date":"2026-01-02",)"
     R"("travellers":[{"name":"Ann","age":30,"seat":"12A"},{"name":"Bo","age":)",
     "31,"},
    {"large/unique_array", true,
     R"([{"name":"book_trip","arguments":{"destination":"Oslo","start_date":"2026-01-02",)"
     R"("travellers":[{"name":"Ann","age":30,"meals":["veg",")",
     "halal\""},
};

Fixture fixture_for(const State& s) {
  static const std::string large = large_tools();
  return make_fixture(s.large ? std::string_view(large) : kSmallTools, s.prefix);
}

void BM_DecoderCopy(benchmark::State& state) {
  const State& s = kStates[state.range(0)];
  Fixture f = fixture_for(s);
  if (f.decoder.phase() == DecoderPhase::ListStart) {
    state.SkipWithError("prefix refused");
    return;
  }
  for (auto _ : state) {
    CallDecoder copy = f.decoder;
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(s.label);
}
BENCHMARK(BM_DecoderCopy)->DenseRange(0, std::size(kStates) - 1);

// One token test as turn decoding does it: copy, then feed the token's bytes.
void BM_DecoderTokenTest(benchmark::State& state) {
  const State& s = kStates[state.range(0)];
  Fixture f = fixture_for(s);
  CallDecoder probe = f.decoder;
  if (f.decoder.phase() == DecoderPhase::ListStart || !probe.accept(s.token)) {
    state.SkipWithError("token refused");
    return;
  }
  for (auto _ : state) {
    CallDecoder copy = f.decoder;
    benchmark::DoNotOptimize(copy.accept(s.token));
  }
  state.SetLabel(s.label);
}
BENCHMARK(BM_DecoderTokenTest)->DenseRange(0, std::size(kStates) - 1);

// Every byte of a state tested on its own copy: the cost of a first-byte table made by trial.
void BM_DecoderAllBytes(benchmark::State& state) {
  const State& s = kStates[state.range(0)];
  Fixture f = fixture_for(s);
  int accepted = 0;
  for (auto _ : state) {
    accepted = 0;
    for (int byte = 0; byte < 256; ++byte) {
      CallDecoder copy = f.decoder;
      accepted += copy.accept_char(static_cast<uint8_t>(byte)) ? 1 : 0;
    }
    benchmark::DoNotOptimize(accepted);
  }
  state.SetLabel(s.label);
  state.counters["accepted"] = accepted;
}
BENCHMARK(BM_DecoderAllBytes)->DenseRange(0, std::size(kStates) - 1);

// normalize_tools + compile_tools over every record of the corpus; per record on average.
void BM_CompileCorpus(benchmark::State& state) {
  static const std::vector<BfclRecord> records = read_bfcl_records();
  if (records.empty()) {
    state.SkipWithError("corpus not found");
    return;
  }
  size_t declarations = 0, bytes = 0;
  for (const BfclRecord& r : records) {
    declarations += r.declarations;
    bytes += r.tools.size();
  }
  const bool normalize = state.range(0) != 0;
  std::vector<std::string> normalized;
  if (!normalize) {
    for (const BfclRecord& r : records) normalized.push_back(normalize_tools(r.tools).text);
  }
  uint64_t best = UINT64_MAX;  // the fastest pass: the machine is shared
  for (auto _ : state) {
    const uint64_t start = monotonic_ns();
    for (size_t i = 0; i < records.size(); ++i) {
      const ToolSet tools =
          compile_tools(normalize ? normalize_tools(records[i].tools).text : normalized[i]);
      benchmark::DoNotOptimize(tools.data());
    }
    best = std::min(best, monotonic_ns() - start);
  }
  state.SetLabel(normalize ? "normalize+compile" : "compile");
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["declarations"] = static_cast<double>(declarations);
  state.counters["best_ms"] = static_cast<double>(best) * 1e-6;
  state.counters["best_us_per_declaration"] =
      static_cast<double>(best) * 1e-3 / static_cast<double>(declarations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CompileCorpus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A declaration whose description lists N single-quoted values (80,000 took 5-8 s when each
// value was searched for among those before it).
void BM_CompileDescriptionList(benchmark::State& state) {
  std::string description = "one of";
  for (int64_t i = 0; i < state.range(0); ++i) description += " 'city_" + std::to_string(i) + "'";
  const std::string tools =
      R"([{"name":"pick","parameters":{"type":"object","properties":{"city":{"type":"string",)"
      R"("description":")" +
      description + R"("}}}}])";
  for (auto _ : state) benchmark::DoNotOptimize(compile_tools(tools).data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tools.size()));
}
BENCHMARK(BM_CompileDescriptionList)->Arg(1000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brisel
