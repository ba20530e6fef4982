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
#include "json/json_parser.h"
#include "json/json_value.h"
#include "model_writer/synthetic_model.h"
#include "schema/bfcl_records.h"

namespace brisel {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRecordStride = 200;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kRecordStride = 200;
#else
constexpr int kRecordStride = 20;
#endif
#else
constexpr int kRecordStride = 20;
#endif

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

  if (std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-jsonschema missing: calls not validated";
  }
  namespace fs = std::filesystem;
  const std::string stem = (fs::temp_directory_path() / ("brisel_proof_" + std::to_string(std::random_device()()))).string();
  {
    std::ofstream batch(stem + ".jsonl", std::ios::binary);
    for (const ToolCase& c : cases) {
      if (c.documents.empty()) continue;
      batch << "{\"id\":\"" << c.id << "\",\"tools\":\"" << hex(c.tools) << "\",\"documents\":[";
      for (size_t i = 0; i < c.documents.size(); ++i) batch << (i ? ",\"" : "\"") << hex(c.documents[i]) << '"';
      batch << "]}\n";
    }
  }
  const std::string command = "/usr/bin/python3 " BRISEL_SOURCE_DIR
                              "/tests/completion/validate_documents.py " + stem + ".jsonl > " + stem + ".out 2>&1";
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

}  // namespace
}  // namespace brisel
