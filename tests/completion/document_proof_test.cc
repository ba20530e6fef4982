// Random weights give nonsense words but never an invalid document: over several models,
// tool sets (the examples and the BFCL declarations) and inputs, every result document is
// JSON with its keys in order, and every call it lists names a declared tool whose arguments
// an independent validator (tests/completion/validate_documents.py, python3-jsonschema)
// accepts against the declaration as the caller wrote it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brisel.h"
#include "conversation/context_text.h"
#include "conversation/tool_declarations.h"
#include "grounding/repair_calls.h"
#include "schema/call_decoder.h"
#include "schema/tool_schema.h"
#include "support/sanitizer_build.h"
#include "json/json_parser.h"
#include "json/json_value.h"
#include "model_writer/synthetic_model.h"
#include "schema/bfcl_records.h"

namespace brisel {
namespace {

constexpr int kRecordStride = kSanitizerBuild ? 200 : 20;

std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    out += kDigits[ch >> 4];
    out += kDigits[ch & 15];
  }
  return out;
}

std::string read_example(const char* name) {
  std::ifstream in(std::string(BRISEL_SOURCE_DIR) + "/examples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ToolCase {
  std::string id;
  std::string tools;
  std::vector<std::string> inputs;
  std::vector<std::string> documents;
};

const std::vector<std::string> kKeys = {
    "type", "success", "error", "error_code", "reason", "function_calls", "suppressed_calls",
    "reasoning", "confidence", "prefill_tps", "decode_tps", "peak_ram_mb"};

// Runs the validator over the batch; each line that is not the summary is a defect.
void validate(const std::vector<ToolCase>& cases, size_t documents) {
  if (std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-jsonschema missing: calls not validated";
  }
  namespace fs = std::filesystem;
  const std::string stem =
      (fs::temp_directory_path() / ("brisel_proof_" + std::to_string(std::random_device()()))).string();
  {
    std::ofstream batch(stem + ".jsonl", std::ios::binary);
    for (const ToolCase& c : cases) {
      if (c.documents.empty()) continue;
      batch << "{\"id\":\"" << c.id << "\",\"tools\":\"" << hex(c.tools) << "\",\"documents\":[";
      for (size_t i = 0; i < c.documents.size(); ++i) {
        batch << (i ? ",\"" : "\"") << hex(c.documents[i]) << '"';
      }
      batch << "]}\n";
    }
  }
  const std::string command = "/usr/bin/python3 " BRISEL_SOURCE_DIR
                              "/tests/completion/validate_documents.py " +
                              stem + ".jsonl > " + stem + ".out 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream results(stem + ".out");
  std::string line, summary;
  while (std::getline(results, line)) {
    if (line.rfind("{\"summary\"", 0) == 0) {
      summary = line;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(status, 0);
  std::printf("%s\n", summary.c_str());
  EXPECT_NE(summary.find("\"documents\": " + std::to_string(documents)), std::string::npos) << summary;
  std::error_code ignored;
  fs::remove(stem + ".jsonl", ignored);
  fs::remove(stem + ".out", ignored);
}

// A call list the decoder accepts, written by a random walk that prefers, inside strings, the
// user's own words (so that the repair passes find something to work on) and closes as it
// grows; empty when the walk does not finish.
std::string walk_calls(const ToolSet& tools, std::string_view user_text, std::mt19937& rng) {
  std::vector<std::string> words;
  for (size_t i = 0; i < user_text.size();) {
    const size_t end = std::min(user_text.find(' ', i), user_text.size());
    if (end > i) words.emplace_back(user_text.substr(i, end - i));
    i = end + 1;
  }
  CallDecoder decoder = CallDecoder::create(&tools, false, {}, user_text);
  std::string document;
  while (!decoder.finished() && document.size() < 1500) {
    if (decoder.value_mode() == ValueMode::String && !words.empty() && rng() % 3 == 0) {
      CallDecoder copy = decoder;
      const std::string& word = words[rng() % words.size()];
      if (copy.accept(word)) {
        decoder = std::move(copy);
        document += word;
        continue;
      }
    }
    std::vector<uint8_t> accepted;
    for (int b = 0; b < 256; ++b) {
      CallDecoder copy = decoder;
      if (copy.accept_char(static_cast<uint8_t>(b))) accepted.push_back(static_cast<uint8_t>(b));
    }
    if (accepted.empty()) return "";
    std::vector<uint8_t> closers;
    for (uint8_t b : accepted) {
      if (b == '"' || b == ']' || b == '}') closers.push_back(b);
    }
    const bool close = !closers.empty() && rng() % 100 < std::min<size_t>(90, 20 + document.size() / 4);
    const uint8_t byte = close ? closers[rng() % closers.size()] : accepted[rng() % accepted.size()];
    if (!decoder.accept_char(byte)) return "";
    document += static_cast<char>(byte);
  }
  return decoder.finished() ? document : "";
}

// The repair passes and the name restoration never turn calls that fit the schemas into calls
// that do not: walked call lists over the BFCL declarations, repaired against the record's
// question, restored to the declared names, then validated like the documents above.
TEST(DocumentProof, RepairedCallsStillFitTheirDeclarations) {
  const std::vector<BfclRecord> records = read_bfcl_records();
  if (records.empty()) GTEST_SKIP() << "BFCL corpus not found";
  std::mt19937 rng(42);
  std::vector<ToolCase> cases;
  size_t documents = 0, changed = 0, calls = 0;
  const std::string context = build_context_text("{\"date\":\"2026-12-14 09:30\"}");
  for (size_t i = 0; i < records.size(); i += kRecordStride / 4) {
    const BfclRecord& r = records[i];
    const NormalizedTools normalized = normalize_tools(minify_json(r.tools));
    const ToolSet tools = compile_tools(normalized.text);
    if (tools.empty()) continue;
    ToolCase c{r.id, r.tools, {}, {}};
    const std::string grounding = build_grounding_base(context) + "\n" + r.user_text;
    for (int w = 0; w < 4; ++w) {
      const std::string walked = walk_calls(tools, r.user_text, rng);
      if (walked.empty()) continue;
      RepairFlags flags;
      const GroundingContext g{r.user_text, context, grounding, normalized.text, &tools};
      const std::string repaired = repair_calls(walked, g, flags);
      changed += repaired != walked;
      const std::string restored = restore_declared_names(repaired, normalized.entries);
      const JsonValue value = parse_json(restored);
      ASSERT_EQ(value.kind, JsonKind::Array) << r.id << ": " << walked << " -> " << restored;
      calls += value.items.size();
      c.documents.push_back("{\"function_calls\":" + restored + ",\"suppressed_calls\":[]}");
      ++documents;
    }
    cases.push_back(std::move(c));
  }
  std::printf("%zu call lists (%zu calls), %zu changed by the repair\n", documents, calls, changed);
  EXPECT_GT(changed, 0u);
  validate(cases, documents);
}

TEST(DocumentProof, EveryDocumentIsValidAndEveryCallFitsItsDeclaration) {
  std::vector<ToolCase> cases = {
      {"smart_home", read_example("smart_home.json"),
       {"turn on the kitchen lights", "{\"ok\":true}", "set the heating to 19"}, {}},
      {"messaging", read_example("messaging_calendar.json"),
       {"text Ann that I'm late", "add lunch with Bob on 2026-12-20 at 12:30"}, {}},
      {"navigation", read_example("navigation.json"),
       {"take me to the airport avoiding tolls", "find a charger within 5 km", "cancel"}, {}},
  };
  const std::vector<BfclRecord> records = read_bfcl_records();
  for (size_t i = 0; i < records.size(); i += kRecordStride) {
    cases.push_back({records[i].id, records[i].tools, {records[i].user_text, "thanks"}, {}});
  }

  // A head that always calls, one that leaves the choice to random weights, and one model
  // without a three-way head.
  struct Variant {
    std::vector<float> bias;
    bool three_way;
  };
  const Variant variants[] = {{{20.0f, -20.0f, -20.0f}, true}, {{}, true}, {{}, false}};
  size_t documents = 0, calls = 0;
  for (size_t v = 0; v < std::size(variants); ++v) {
    SyntheticSpec spec = *named_spec("tiny");
    spec.config.max_positions = 2048;
    std::vector<HeadSpec> heads;
    for (const HeadSpec& head : spec.heads) {
      if (head.code == HeadCode::ThreeWay && !variants[v].three_way) continue;
      heads.push_back(head);
      if (head.code == HeadCode::ThreeWay && !variants[v].bias.empty()) {
        heads.back().output_bias = variants[v].bias;
        heads.back().thresholds = {0.5f, 0.0f, 0.5f};
      }
    }
    spec.heads = heads;
    std::string error;
    const auto image = generate_model(spec, 100 + v, &error);
    ASSERT_TRUE(image.has_value()) << error;
    ASSERT_EQ(brisel_load(image->data(), image->size()), 0) << brisel_last_error();
    std::vector<char> out(1 << 18);
    for (size_t k = v; k < cases.size(); k += (v == 0 ? 1 : 2)) {
      ToolCase& c = cases[k];
      if (brisel_init("{\"date\":\"2026-12-14 09:30\",\"locale\":\"en-US\"}", c.tools.c_str(),
                      nullptr) < 0) {
        // Only a prefix longer than the context may fail.
        EXPECT_NE(std::string(brisel_last_error()).find("context budget exceeded"), std::string::npos)
            << c.id << ": " << brisel_last_error();
        continue;
      }
      for (const std::string& input : c.inputs) {
        const int32_t n = brisel_complete(input.c_str(), 96, out.data(), static_cast<int32_t>(out.size()));
        ASSERT_GE(n, 0) << c.id << ": " << brisel_last_error();
        const std::string doc = out.data();
        const JsonValue value = parse_json(doc);
        ASSERT_EQ(value.kind, JsonKind::Object) << c.id << ": " << doc;
        std::vector<std::string> keys;
        for (const JsonMember& m : value.members) keys.push_back(m.key);
        if (!keys.empty() && keys.back() == "validation") keys.pop_back();
        if (keys.size() == 10) {  // the fixed document of an empty tool set
          EXPECT_EQ(doc.rfind("{\"type\":\"call\",\"success\":true,", 0), 0u) << doc;
        } else {
          EXPECT_EQ(keys, kKeys) << c.id << ": " << doc;
        }
        calls += find_member(value, "function_calls")->items.size() +
                 find_member(value, "suppressed_calls")->items.size();
        c.documents.push_back(doc);
        ++documents;
      }
    }
  }
  std::printf("%zu documents, %zu calls\n", documents, calls);
  EXPECT_GT(calls, 0u);

  validate(cases, documents);
}

}  // namespace
}  // namespace brisel
