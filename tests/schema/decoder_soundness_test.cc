// Soundness of the call decoder: random walks through decoders built from real (BFCL) and
// generated declarations, choosing among the bytes each state accepts, and an independent
// JSON Schema validator (tests/schema/validate_calls.py, python3-jsonschema) that must accept
// every finished document. Each state's first_bytes() must cover the bytes it accepts, and
// states that accept nothing (dead ends) are counted.
//
// Walk counts: BRISEL_SOUNDNESS_WALKS (environment) scales them; sanitizer builds run a tenth.

#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "conversation/tool_declarations.h"
#include "json/json_parser.h"
#include "json/json_value.h"
#include "schema/bfcl_records.h"
#include "schema/call_decoder.h"
#include "schema/soundness_schemas.h"
#include "schema/tool_schema.h"
#include "support/sanitizer_build.h"

namespace brisel {
namespace {

constexpr double kBuildScale = kSanitizerBuild ? 0.1 : 1.0;

// The variable is a factor, not a count: "2" doubles the walks, or gives 0.2 in a sanitizer build.
// atof returns 0 for text that is not a number, and zero or less falls back to 1.
double walk_scale() {
  const char* env = std::getenv("BRISEL_SOUNDNESS_WALKS");
  const double scale = env != nullptr ? std::atof(env) : 1.0;
  return (scale > 0.0 ? scale : 1.0) * kBuildScale;
}

constexpr size_t kSoftLength = 160;   // past this the walk leans hard towards closing
constexpr size_t kHardLength = 3000;  // past this the walk is abandoned

// One tool set with the settings its walks share. walk adds to the documents, and validate writes
// the case as a single input line, so the settings must stay the same between walks of a case.
struct ToolCase {
  std::string id;
  std::string declarations;  // normalized text
  std::string user_text;
  bool require_call = false;
  std::vector<std::string> allowed;
  std::vector<std::string> documents;  // finished walks
};

// Unless an assertion stops it, a walk ends as exactly one of finished, dead end or abandoned.
// first_byte_misses counts states instead, so one walk can add several.
struct WalkStats {
  size_t walks = 0, finished = 0, dead_ends = 0, abandoned = 0, bytes = 0;
  size_t first_byte_misses = 0;
  std::map<std::string, size_t> dead_end_kinds;  // by where the walk stood
  std::vector<std::string> dead_end_examples;
  std::vector<std::string> first_byte_examples;
};

// A quote also opens strings and keys, so the extra weight favours those as well as endings.
bool is_closer(int b) { return b == '"' || b == ']' || b == '}'; }

// Picks a byte among the accepted ones: printable ASCII most of the time, a few UTF-8 and
// escapes, and closing bytes more and more often as the document grows.
uint8_t choose_byte(const std::bitset<256>& accepted, size_t length, std::mt19937& rng) {
  const double pressure = std::min(1.0, static_cast<double>(length) / kSoftLength);
  double weights[256];
  double total = 0.0;
  for (int b = 0; b < 256; ++b) {
    double w = 0.0;
    if (accepted.test(b)) {
      if (is_closer(b)) {
        // The weight grows with the square of the pressure: 2 at the start, 17 at 80 bytes and 62
        // from 160 bytes on. Meanwhile the comma falls from 3.05 to 0.05, so long documents stop
        // gaining members.
        w = 2.0 + 60.0 * pressure * pressure;
      } else if (b == ',') {
        w = 3.0 * (1.0 - pressure) + 0.05;
      } else if (b >= 0x80) {
        // Small because dozens of these bytes can be accepted at once: fifty of them together
        // weigh only 2.
        w = 0.04;
      } else if (b == '\\') {
        w = 0.6;
      } else {
        w = 1.0;
      }
      // Past 320 bytes everything but a closer drops to a twentieth, so an ordinary byte weighs
      // 0.05 against 62 for a closer.
      if (length > kSoftLength * 2 && !is_closer(b)) w *= 0.05;
    }
    weights[b] = w;
    total += w;
  }
  std::uniform_real_distribution<double> pick(0.0, total);
  // The loop below subtracts weights until the remainder falls inside one. With 2 for a quote and
  // 1 for "a", a pick of 2.5 passes the quote, leaves 0.5 and selects "a".
  double at = pick(rng);
  for (int b = 0; b < 256; ++b) {
    if (weights[b] <= 0.0) continue;
    if (at < weights[b]) return static_cast<uint8_t>(b);
    at -= weights[b];
  }
  // Rounding in the subtractions can carry the pick past the last weight. Falling back to the
  // highest accepted byte keeps the result acceptable to the decoder. The final 0 needs an empty
  // set, which walk rules out before calling.
  for (int b = 255; b >= 0; --b) {
    if (accepted.test(b)) return static_cast<uint8_t>(b);
  }
  return 0;
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[8];
      // Four characters and the terminator fit in the eight bytes. The two bytes C3 A9 come out as
      // \xC3\xA9, which keeps the report plain ASCII.
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// Where a dead end stood: the phase and, in the arguments, the lexer mode, for grouping.
std::string dead_end_kind(const CallDecoder& d) {
  std::string kind = "phase " + std::to_string(static_cast<int>(d.phase()));
  if (d.phase() == DecoderPhase::Arguments) {
    kind += " mode " + std::to_string(static_cast<int>(d.value_mode()));
    const SchemaNode* node = d.current_node();
    if (node != nullptr) kind += " type " + std::to_string(static_cast<int>(node->type));
  }
  return kind;
}

// Returns void because ASSERT_TRUE can only be used in such a function. A failed assertion leaves
// walk alone, so callers check HasFatalFailure afterwards.
void walk(ToolCase& c, const ToolSet& tools, std::mt19937& rng, WalkStats& stats) {
  ++stats.walks;
  CallDecoder decoder = CallDecoder::create(&tools, c.require_call, c.allowed, c.user_text);
  CallDecoder probe;
  std::string document;
  while (!decoder.finished()) {
    // Closers are only made likely, never forced, so this limit is what guarantees that the loop
    // ends.
    if (document.size() > kHardLength) {
      ++stats.abandoned;
      return;
    }
    std::bitset<256> accepted;
    for (int b = 0; b < 256; ++b) {
      // accept_char advances the decoder, so each of the 256 trials starts from a fresh copy and
      // the real decoder sees only the chosen byte.
      probe = decoder;
      if (probe.accept_char(static_cast<uint8_t>(b))) accepted.set(b);
    }
    const std::optional<std::bitset<256>> first = decoder.first_bytes();
    // Looks for accepted bytes that first_bytes leaves out. The opposite, a listed byte that is
    // refused, is permitted, and an empty optional makes no claim to test.
    if (first.has_value() && (accepted & ~*first).any()) {
      ++stats.first_byte_misses;
      if (stats.first_byte_examples.size() < 10) {
        stats.first_byte_examples.push_back(c.id + ": " + printable(document));
      }
    }
    // The document is unfinished and no byte can continue it. This is counted and reported, but
    // check does not fail the test for it.
    if (accepted.none()) {
      ++stats.dead_ends;
      ++stats.dead_end_kinds[dead_end_kind(decoder)];
      if (stats.dead_end_examples.size() < 200) {
        stats.dead_end_examples.push_back(c.id + " (" + dead_end_kind(decoder) + "): " +
                                          printable(document) + "\n    tools " +
                                          printable(c.declarations.substr(0, 4000)));
      }
      return;
    }
    const uint8_t byte = choose_byte(accepted, document.size(), rng);
    ASSERT_TRUE(decoder.accept_char(byte));  // a copy accepted it: the decoder must too
    document += static_cast<char>(byte);
    ++stats.bytes;
  }
  ++stats.finished;
  // Only finished walks reach the validator, since an abandoned or stuck one is not a complete
  // document.
  c.documents.push_back(std::move(document));
}

// Hex lets text with quotes, newlines or raw UTF-8 sit in the hand-written JSON lines without
// escaping. The unsigned cast matters because a negative char would index outside the digits.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

struct Validation {
  bool ran = false;
  std::string summary;              // the script's summary line
  std::vector<std::string> defects;  // one JSON line each
  size_t documents = 0, valid = 0;
  std::map<std::string, size_t> rules;
};

// Runs the Python validator over every finished document; ran is false when python3 or
// jsonschema is missing.
Validation validate(const std::vector<ToolCase>& cases, const std::string& tag) {
  Validation v;
  // Without python3 or jsonschema the result keeps ran false, and check then judges only the
  // first_bytes misses.
  if (std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) return v;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path();
  // The random part keeps runs that share the temporary directory from overwriting each other's
  // files.
  const std::string stem = "brisel_soundness_" + tag + "_" + std::to_string(std::random_device()());
  const fs::path input = dir / (stem + ".jsonl"), output = dir / (stem + ".out");
  {
    // The enclosing block closes the stream, which flushes it before the script opens the file.
    std::ofstream out(input, std::ios::binary);
    for (const ToolCase& c : cases) {
      if (c.documents.empty()) continue;
      // The id is written as it is, unlike the other text, so it must hold no quote, backslash or
      // control character.
      out << "{\"id\":\"" << c.id << "\",\"tools\":\"" << hex(c.declarations)
          << "\",\"user_text\":\"" << hex(c.user_text) << "\",\"require_call\":"
          << (c.require_call ? "true" : "false") << ",\"allowed\":[";
      for (size_t i = 0; i < c.allowed.size(); ++i) out << (i ? ",\"" : "\"") << hex(c.allowed[i]) << '"';
      out << "],\"documents\":[";
      for (size_t i = 0; i < c.documents.size(); ++i) {
        out << (i ? ",\"" : "\"") << hex(c.documents[i]) << '"';
      }
      out << "]}\n";
    }
  }
  const std::string command = "/usr/bin/python3 " BRISEL_SOURCE_DIR
                              "/tests/schema/validate_calls.py " +
                              input.string() + " > " + output.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const JsonValue value = parse_json(line);
    const JsonValue* summary = find_member(value, "summary");
    // The script's output mixes two kinds of line: the one with a "summary" member carries the
    // totals, and any other counts as a defect.
    if (summary == nullptr) {
      v.defects.push_back(line);
      continue;
    }
    v.ran = true;
    v.summary = line;
    // Parsed numbers keep their source text, hence the conversion from a string.
    v.documents = static_cast<size_t>(std::atoll(find_member(*summary, "documents")->text.c_str()));
    v.valid = static_cast<size_t>(std::atoll(find_member(*summary, "valid")->text.c_str()));
    for (const JsonMember& m : find_member(*summary, "rules")->members) {
      v.rules[m.key] = static_cast<size_t>(std::atoll(m.value.text.c_str()));
    }
  }
  // On failure the collected lines go into one message and are then cleared, so check does not
  // report them a second time. Returning here skips the removal below and leaves both files for
  // inspection.
  if (status != 0) {
    std::string log;
    for (const std::string& l : v.defects) log += l + "\n";
    ADD_FAILURE() << "validator failed (input kept in " << input << "):\n" << log;
    v.defects.clear();
    return v;
  }
  std::error_code ignored;
  fs::remove(input, ignored);
  fs::remove(output, ignored);
  return v;
}

// Rules of ours that a JSON Schema validator does not share; the validator names the rule
// that explains a document it would otherwise reject.
struct DeliberateRule {
  // check compares this with the reported rule as a whole string, so the wording has to match the
  // script's exactly.
  const char* rule;  // as validate_calls.py reports it
  const char* why;
};
constexpr DeliberateRule kDeliberateRules[] = {
    {"numbers are read as doubles",
     "bounds, multipleOf and enumerated numbers compare the double nearest the decimal text, so "
     "a value a few units in the last place past a bound passes"},
    {"multipleOf allows a quotient 1e-9 off an integer",
     "multipleOf tolerates rounding: 1.0000000001 counts as a multiple of 1"},
};

void report(const char* name, const WalkStats& s, const Validation& v) {
  std::printf(
      "%s: %zu walks, %zu finished, %zu dead ends (%.3f%%), %zu abandoned, %zu bytes; "
      "first_bytes misses %zu\n",
      name, s.walks, s.finished, s.dead_ends,
      s.walks ? 100.0 * static_cast<double>(s.dead_ends) / static_cast<double>(s.walks) : 0.0,
      s.abandoned, s.bytes, s.first_byte_misses);
  for (const auto& [kind, count] : s.dead_end_kinds) {
    std::printf("  dead end at %s: %zu\n", kind.c_str(), count);
  }
  for (const std::string& e : s.dead_end_examples) std::printf("  dead end: %s\n", e.c_str());
  for (const std::string& e : s.first_byte_examples) {
    std::printf("  first_bytes miss: %s\n", e.c_str());
  }
  if (v.ran) {
    std::printf("  validated %zu documents: %zu valid, %zu defects\n", v.documents, v.valid,
                v.defects.size());
    for (const auto& [rule, count] : v.rules) {
      std::printf("  explained by \"%s\": %zu\n", rule.c_str(), count);
    }
  } else {
    std::printf("  documents not validated (python3-jsonschema missing)\n");
  }
}

void check(const WalkStats& s, const Validation& v) {
  EXPECT_EQ(s.first_byte_misses, 0u);
  for (const std::string& d : v.defects) ADD_FAILURE() << "validator rejects: " << d;
  // A document excused by a rule passes only if that rule is listed above, so a new exemption in
  // the script fails the test until it is added there too.
  for (const auto& [rule, count] : v.rules) {
    bool listed = false;
    for (const DeliberateRule& r : kDeliberateRules) listed = listed || rule == r.rule;
    EXPECT_TRUE(listed) << "unlisted rule " << rule;
  }
  if (v.ran) {
    // Catches documents lost on the way: a validator that skipped some would otherwise look like
    // one that found no defects.
    EXPECT_EQ(v.documents, s.finished);
  }
}

TEST(DecoderSoundness, BfclDeclarations) {
  const std::vector<BfclRecord> records = read_bfcl_records();
  if (records.empty()) GTEST_SKIP() << "BFCL corpus not found under " << BRISEL_CORPORA_DIR;
  // Rounded to the nearest integer and at least one: 3 walks by default, 6 at scale 2. A sanitizer
  // build computes 0.8, which truncates to 0 and is raised to 1.
  const int walks_per_record = std::max(1, static_cast<int>(3 * walk_scale() + 0.5));
  // The fixed seed makes a run repeatable for the same corpus, scale and standard library.
  std::mt19937 rng(20240611);
  std::vector<ToolCase> cases;
  WalkStats stats;
  for (size_t i = 0; i < records.size(); ++i) {
    const BfclRecord& r = records[i];
    // Walks per record cannot go below one, so sanitizer builds also thin out the records and keep
    // every fifth.
    if (kBuildScale < 1.0 && i % 5 != 0) continue;
    ToolCase c;
    c.id = r.id;
    // The normalized text is stored because the validator has to judge documents against the same
    // declarations the decoder was compiled from.
    c.declarations = normalize_tools(r.tools).text;
    c.user_text = r.user_text;
    const ToolSet tools = compile_tools(c.declarations);
    // Some walks stand for a triggered turn: one allowed tool and a call required.
    if (!tools.empty() && i % 4 == 1) {
      c.require_call = true;
      // The name comes from the compiled set, so it is the normalized one that the decoder
      // matches.
      c.allowed.push_back(tools[rng() % tools.size()].name);
    }
    for (int w = 0; w < walks_per_record; ++w) {
      walk(c, tools, rng, stats);
      if (HasFatalFailure()) return;
    }
    cases.push_back(std::move(c));
  }
  const Validation v = validate(cases, "bfcl");
  report("BFCL", stats, v);
  check(stats, v);
}

TEST(DecoderSoundness, GeneratedSchemas) {
  const int tool_sets = static_cast<int>(1500 * walk_scale());
  std::mt19937 rng(7);
  std::vector<ToolCase> cases;
  WalkStats stats;
  for (int i = 0; i < tool_sets; ++i) {
    GeneratedTools g = generate_tools(rng());
    ToolCase c;
    c.id = "generated_" + std::to_string(i);
    c.declarations = normalize_tools(minify_json(g.declarations)).text;
    c.user_text = g.user_text;
    const ToolSet tools = compile_tools(c.declarations);
    // The two settings run on different periods, so all combinations occur: neither at i = 1, only
    // a required call at 0, only an allowed list at 10, both at 3.
    c.require_call = i % 3 == 0;
    if (!tools.empty() && i % 7 == 3) c.allowed.push_back(tools[0].name);
    for (int w = 0; w < 7; ++w) {
      walk(c, tools, rng, stats);
      if (HasFatalFailure()) return;
    }
    cases.push_back(std::move(c));
  }
  const Validation v = validate(cases, "generated");
  report("generated", stats, v);
  check(stats, v);
}

}  // namespace
}  // namespace brisel
