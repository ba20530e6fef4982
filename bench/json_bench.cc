// JSON throughput over a realistic tools declaration: parse, compact write, minify and
// canonical re-serialisation, in bytes of input per second.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "json/canonical_json.h"
#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Twelve generated tool objects are joined once into a single indented JSON array, and every
// benchmark here reads that same text. append_tool writes one object, declaration_text caches the
// joined array, and each BM function borrows it by reference, so building it stays out of the
// timed loops. Checks and one-off parsing come before the loops, and the byte rates are set after
// them.
constexpr std::string_view kUnits[] = {"celsius", "fahrenheit", "kelvin"};

// One tool in the indented style people write declarations in: nested object and array
// schemas, enums, defaults, escapes and a non-ASCII description.
void append_tool(int index, std::string& out) {
  const std::string n = std::to_string(index);
  out += "  {\n    \"name\": \"service_" + n + ".lookup_record\",\n";
  out += "    \"description\": \"Looks up record " + n +
         " by key and returns its fields; \\\"partial\\\" keys match a prefix. "
         "Caf\\u00e9 and na\xC3\xAFve names are accepted.\",\n";
  out += "    \"parameters\": {\n      \"type\": \"dict\",\n      \"properties\": {\n";
  out +=
      "        \"key\": {\"type\": \"string\", \"description\": \"Record key, e.g. "
      "\\\"A-" +
      n + "\\\"\"},\n";
  out +=
      "        \"limit\": {\"type\": \"integer\", \"description\": \"Maximum rows\", "
      "\"default\": " +
      std::to_string(10 + index) + "},\n";
  // The index lands in the fraction digits and an exponent follows: index 0 gives 0.25e-1, which
  // is 0.025, and index 11 gives 0.36e-1.
  out +=
      "        \"threshold\": {\"type\": \"float\", \"description\": \"Score cut-off\", "
      "\"default\": 0." +
      std::to_string(25 + index) + "e-1},\n";
  out += "        \"unit\": {\"type\": \"string\", \"enum\": [";
  for (size_t u = 0; u < std::size(kUnits); ++u) {
    out += (u ? ", \"" : "\"") + std::string(kUnits[u]) + "\"";
  }
  out += "], \"default\": null},\n";
  out +=
      "        \"filters\": {\n          \"type\": \"array\",\n          \"items\": {\n"
      "            \"type\": \"dict\",\n            \"properties\": {\n"
      "              \"field\": {\"type\": \"string\"},\n"
      "              \"values\": {\"type\": \"array\", \"items\": {\"type\": \"string\"}},\n"
      "              \"exact\": {\"type\": \"boolean\", \"default\": true}\n"
      "            },\n            \"required\": [\"field\"]\n          }\n        }\n";
  out += "      },\n      \"required\": [\"key\", \"limit\"]\n    }\n  }";
}

const std::string& declaration_text() {
  // The lambda runs on the first call only, and the returned reference stays valid until the
  // program exits.
  static const std::string text = [] {
    std::string out = "[\n";
    for (int i = 0; i < 12; ++i) {
      if (i > 0) out += ",\n";
      append_tool(i, out);
    }
    out += "\n]\n";
    return out;
  }();
  return text;
}

void BM_ParseJson(benchmark::State& state) {
  const std::string& text = declaration_text();
  // A failed check marks the run as skipped, and the timed loop below then runs no iterations.
  if (parse_json(text).kind != JsonKind::Array) state.SkipWithError("declaration does not parse");
  for (auto _ : state) {
    JsonValue value = parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseJson);

void BM_ToJsonText(benchmark::State& state) {
  const std::string& text = declaration_text();
  const JsonValue value = parse_json(text);
  std::string out;
  for (auto _ : state) {
    // clear() in practice keeps the buffer, so after the first iteration growing out is no longer
    // part of the cost.
    out.clear();
    to_json_text(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last text written, so this rate counts compact output bytes, not the
  // longer indented input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ToJsonText);

void BM_MinifyJson(benchmark::State& state) {
  const std::string& text = declaration_text();
  for (auto _ : state) {
    std::string out = minify_json(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MinifyJson);

void BM_ScanJsonValue(benchmark::State& state) {
  const std::string& text = declaration_text();
  std::string out;
  size_t whole = 0;
  if (!scan_json_value(text, whole, out)) state.SkipWithError("declaration does not scan");
  for (auto _ : state) {
    out.clear();
    // Each iteration starts at offset 0 with an empty out, so each one does the same work.
    size_t pos = 0;
    const bool ok = scan_json_value(text, pos, out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanJsonValue);

}  // namespace
}  // namespace brisel
