// brisel chat: the main job. A conversation with a model over the library's own exports,
// either interactive (each line an input, the result shown readably) or as JSON lines for
// scripts (one input per line in, one result document per line out).

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "brisel.h"
#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "cli/tool_list_check.h"
#include "json/json_parser.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "model_writer/synthetic_model.h"
#include "runtime/platform.h"

namespace brisel {
namespace {

constexpr const char* kChatUsage =
    "usage: brisel chat [--model FILE] [--tools FILE] [--context TEXT|FILE] [--max-tokens N]\n"
    "                   [--jsonl]\n"
    "  Talks to a model through the library. Each input line is a user turn; after a call,\n"
    "  a line holding JSON is passed as the tool's result. \"/reset\" starts over.\n"
    "  --model FILE     a .tarn model (default: the trained default model, which knows the\n"
    "                   tool sets of examples/); \"demo\" is the built-in demo model with\n"
    "                   random weights: its words are noise, its calls always well-formed\n"
    "  --tools FILE     a JSON array of tool declarations (default: none)\n"
    "  --context X      device facts as a JSON object, or free text; a file name reads it\n"
    "  --max-tokens N   tokens generated per turn at most (default 128)\n"
    "  --jsonl          one result document per input line, nothing else\n";

#ifndef BRISEL_DEFAULT_MODEL
#define BRISEL_DEFAULT_MODEL ""
#endif
#ifndef BRISEL_INSTALLED_MODEL
#define BRISEL_INSTALLED_MODEL ""
#endif

constexpr size_t kResultCapacity = 1 << 20;
// Both set by the build: the model in the source tree, and the installed model's path
// relative to the installed program's directory.
constexpr const char* kDefaultModel = BRISEL_DEFAULT_MODEL;
constexpr const char* kInstalledModel = BRISEL_INSTALLED_MODEL;
constexpr uint64_t kDemoSeed = 20261214;
// Windows paths may use either; a POSIX program's name holds no backslash in practice.
constexpr const char* kPathSeparators = "/\\";

bool file_exists(const std::string& path) {
  std::FILE* file = open_file(path, "rb");
  if (file != nullptr) std::fclose(file);
  return file != nullptr;
}

// The model beside an installed program comes first, so that an installed program runs the
// model installed with it even while the source tree it was built from still exists; a
// program in the build tree has none and takes the source tree's. Empty when neither exists,
// with the places looked at in `looked_at`.
std::string find_default_model(std::string& looked_at) {
  std::vector<std::string> candidates;
  const std::string program = executable_path();
  const size_t slash = program.find_last_of(kPathSeparators);
  if (*kInstalledModel != '\0' && slash != std::string::npos) {
    candidates.push_back(program.substr(0, slash + 1) + kInstalledModel);
  }
  if (*kDefaultModel != '\0') candidates.emplace_back(kDefaultModel);
  for (const std::string& path : candidates) {
    if (file_exists(path)) return path;
    looked_at += (looked_at.empty() ? "" : ", ") + path;
  }
  return "";
}

// Gives the file's content when the value names a readable regular file, and otherwise the value
// itself, so a name with no file behind it comes back as plain text. Callers that need a file must
// compare the result with what they passed in.
std::string read_text_or_file(const std::string& value) {
  // The error_code overload makes a failed lookup count as "not a file" instead of throwing.
  std::error_code ignored;
  if (!value.empty() && std::filesystem::is_regular_file(value, ignored)) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (read_file(value, bytes, error)) return std::string(bytes.begin(), bytes.end());
  }
  return value;
}

// Flattens a member to text so that show can compare plain strings. An absent member gives "",
// while a null or a list goes through the JSON writer: {"function_calls":[]} gives "[]". Callers
// test for both forms because they mean different things.
std::string member_text(const JsonValue& doc, std::string_view key) {
  const JsonValue* v = find_member(doc, key);
  if (v == nullptr) return "";
  if (v->kind == JsonKind::String || v->kind == JsonKind::Number || v->kind == JsonKind::Bool) {
    return v->text;
  }
  std::string out;
  to_json_text(*v, out);
  return out;
}

void show(const std::string& document) {
  const JsonValue doc = parse_json(document);
  if (doc.kind != JsonKind::Object) {
    // Text that does not parse as an object is still shown unchanged, so no output is lost.
    std::printf("%s\n", document.c_str());
    return;
  }
  if (member_text(doc, "success") == "false") {
    std::printf("  error: %s\n", member_text(doc, "error").c_str());
  }
  const std::string calls = member_text(doc, "function_calls");
  const std::string held = member_text(doc, "suppressed_calls");
  if (calls != "[]" && !calls.empty()) std::printf("  calls: %s\n", calls.c_str());
  if (held != "[]" && !held.empty()) std::printf("  held back: %s\n", held.c_str());
  // An empty call list is an answer too: say so rather than print nothing.
  if (member_text(doc, "type") == "call" && member_text(doc, "success") != "false" &&
      calls == "[]" && held == "[]") {
    std::printf("  no call (an empty call list)\n");
  }
  const std::string words = member_text(doc, "reasoning");
  // A JSON null arrives here as the text "null", which counts as no words, just like an absent
  // member.
  if (!words.empty() && words != "null") {
    // The same member carries the answer in a "respond" document and the reasoning in other types,
    // so the label depends on the type.
    std::printf("  %s: %s\n", member_text(doc, "type") == "respond" ? "answer" : "reasoning",
                words.c_str());
  }
  if (const JsonValue* v = find_member(doc, "validation")) {
    std::string text;
    to_json_text(*v, text);
    std::printf("  validation: %s\n", text.c_str());
  }
  std::printf("  confidence %s, prefill %s tok/s, decode %s tok/s, peak %s MB\n",
              member_text(doc, "confidence").c_str(), member_text(doc, "prefill_tps").c_str(),
              member_text(doc, "decode_tps").c_str(), member_text(doc, "peak_ram_mb").c_str());
}

}  // namespace

int run_chat(const std::vector<std::string>& args) {
  std::string model_path, tools, context;
  int32_t max_tokens = 128;
  bool jsonl = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--help" || a == "-h") {
      std::fputs(kChatUsage, stdout);
      return 0;
    } else if (a == "--model" && has_value) {
      model_path = args[++i];
    } else if (a == "--tools" && has_value) {
      tools = read_text_or_file(args[++i]);
      if (tools == args[i]) {
        std::fprintf(stderr, "brisel: cannot read tools file %s\n", args[i].c_str());
        return 1;
      }
      // The library would run on with nothing callable; say what is wrong instead.
      const std::string problem = tool_list_text_problem(tools);
      if (!problem.empty()) {
        std::fprintf(stderr, "brisel: %s: %s\n", args[i].c_str(), problem.c_str());
        return 1;
      }
    } else if (a == "--context" && has_value) {
      context = read_text_or_file(args[++i]);
    } else if (a == "--max-tokens" && has_value) {
      max_tokens = std::atoi(args[++i].c_str());
    } else if (a == "--jsonl") {
      jsonl = true;
    } else {
      std::fputs(kChatUsage, stderr);
      return 2;
    }
  }

  std::vector<uint8_t> image;
  std::string error;
  if (model_path.empty()) {
    std::string looked_at;
    model_path = find_default_model(looked_at);
    if (model_path.empty()) {
      std::fprintf(stderr,
                   "brisel: no default model (looked at: %s); pass --model FILE or --model demo\n",
                   looked_at.empty() ? "nothing" : looked_at.c_str());
      return 1;
    }
  }
  if (model_path == "demo") {
    std::optional<std::vector<uint8_t>> demo =
        generate_model(*named_spec("demo"), kDemoSeed, &error);
    if (!demo) {
      std::fprintf(stderr, "brisel: cannot build the demo model: %s\n", error.c_str());
      return 1;
    }
    image = std::move(*demo);
  } else if (!read_file_or_report(model_path, image)) {
    return 1;
  }
  if (brisel_load(image.data(), image.size()) != 0 ||
      brisel_init(context.c_str(), tools.c_str(), nullptr) < 0) {
    std::fprintf(stderr, "brisel: %s\n", brisel_last_error());
    return 1;
  }
  if (!jsonl) {
    std::printf("brisel chat: %s; type a request, JSON for a tool's result, /reset, or Ctrl-D\n",
                model_path == "demo" ? "demo model with random weights" : model_path.c_str());
  }
  const bool interactive = standard_input_is_terminal();
  std::vector<char> out(kResultCapacity);
  std::string line;
  while (true) {
    if (!jsonl) {
      std::printf("> ");
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line)) break;
    // A piped conversation is echoed so that it reads like a session.
    if (!jsonl && !interactive) std::printf("%s\n", line.c_str());
    if (line == "/reset") {
      brisel_reset();
      if (!jsonl) std::printf("  (conversation reset)\n");
      continue;
    }
    if (line.empty()) continue;
    const int32_t generated =
        brisel_complete(line.c_str(), max_tokens, out.data(), static_cast<int32_t>(out.size()));
    if (generated < 0 && out[0] == '\0') {
      std::fprintf(stderr, "brisel: %s\n", brisel_last_error());
      return 1;
    }
    if (jsonl) {
      std::printf("%s\n", out.data());
    } else {
      show(out.data());
    }
    std::fflush(stdout);
  }
  if (!jsonl) std::printf("\n");
  return 0;
}

}  // namespace brisel
