// brisel render: conversations (JSON lines) into the token ids the engine would hold for them,
// with the mask of the ids the model writes itself, for training a model on exactly what the
// engine feeds it.

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/conversation_render.h"
#include "cli/file_io.h"
#include "cli/line_reader.h"
#include "cli/render_input.h"
#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "model/model.h"

namespace brisel {
namespace {

// Turns each conversation line into one line of JSON: parse, check the shape, render, then
// assemble the output text by hand. The model is loaded once and a single renderer serves the
// whole input. A line that fails costs only itself: it is reported with its number, the loop goes
// on, and the failure is remembered for the exit code. Bad arguments, an unreadable file or a
// model that does not load end the command before the first line is read.
constexpr const char* kRenderUsage =
    "usage: brisel render --model FILE [--embedding-ids] [IN.jsonl]\n"
    "  Reads one conversation per line (standard input without a file):\n"
    "    {\"context\": {...} or \"text\" (optional), \"tools\": [declarations] (optional),\n"
    "     \"turns\": [{\"role\": \"user\", \"text\": \"...\"},\n"
    "                {\"role\": \"assistant\", \"reasoning\": \"...\", \"calls\": [{\"name\": "
    "\"...\",\n"
    "                 \"arguments\": {...}}]},\n"
    "                {\"role\": \"tool\", \"content\": {...} or [...] or \"raw result text\"},\n"
    "                {\"role\": \"assistant\", \"reasoning\": \"...\", \"answer\": \"...\"}, "
    "...]}\n"
    "  Names in calls are the declared ones. An assistant turn has \"calls\" or \"answer\";\n"
    "  \"reasoning\" is optional except before calls that answer a user turn.\n"
    "  Prints per line {\"line\": N, \"ids\": [...], \"mask\": [0|1...], \"prefix\": P,\n"
    "  \"turns\": [[start, end], ...]}: the ids the engine's cache holds after the\n"
    "  conversation, 1 in the mask where the model writes the id itself. A line the engine\n"
    "  could not hold is reported as \"line N: reason\" on standard error and skipped; the\n"
    "  exit code is then 1.\n"
    "  --embedding-ids adds \"tool_texts\" and \"tool_ids\" (per declared tool) and\n"
    "  \"input_ids\" (per user input): the texts and ids the engine embeds in retrieval mode.\n";

// An empty line counts as blank too; run_render passes over such lines with neither output nor an
// error.
bool is_blank(const std::string& line) {
  for (char c : line) {
    if (!is_json_space(c)) return false;
  }
  return true;
}

void append_ids(const std::vector<int32_t>& ids, std::string& out) {
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
}

// The key goes out unescaped, so it must be plain text, and the leading comma requires that a
// member has already been written to the object.
void append_id_lists(const char* key, const std::vector<std::vector<int32_t>>& lists,
                     std::string& out) {
  out.append(",\"").append(key).append("\":[");
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) out += ',';
    append_ids(lists[i], out);
  }
  out += ']';
}

std::string output_line(uint64_t number, const RenderedConversation& r, bool embedding_ids) {
  std::string out = std::string("{\"line\":") + std::to_string(number) + ",\"ids\":";
  append_ids(r.ids, out);
  out += ",\"mask\":[";
  for (size_t i = 0; i < r.mask.size(); ++i) {
    if (i > 0) out += ',';
    out += r.mask[i] != 0 ? '1' : '0';
  }
  out += std::string("],\"prefix\":") + std::to_string(r.prefix) + ",\"turns\":[";
  for (size_t k = 0; k < r.turns.size(); ++k) {
    if (k > 0) out += ',';
    out.append("[").append(std::to_string(r.turns[k][0])).append(",");
    out.append(std::to_string(r.turns[k][1])).append("]");
  }
  out += ']';
  if (embedding_ids) {
    out += ",\"tool_texts\":[";
    for (size_t i = 0; i < r.tool_texts.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(r.tool_texts[i], out);
    }
    out += ']';
    append_id_lists("tool_ids", r.tool_embedding_ids, out);
    append_id_lists("input_ids", r.input_embedding_ids, out);
  }
  out += "}\n";
  return out;
}

// A parse failure is not tested here: it arrives as a value of kind Invalid, which
// read_conversation reports. The output is replaced only on success, so after false it may still
// hold the previous line's text and must not be printed.
bool render_line(ConversationRenderer& renderer, const std::string& line, bool embedding_ids,
                 std::string& out, std::string& error, uint64_t number) {
  JsonValue value = parse_json(line);
  ConversationInput input;
  if (!read_conversation(value, input, error)) return false;
  RenderedConversation rendered;
  if (!renderer.render(input, rendered, error)) return false;
  if (embedding_ids) renderer.add_embedding_ids(input, rendered);
  out = output_line(number, rendered, embedding_ids);
  return true;
}

}  // namespace

int run_render(const std::vector<std::string>& args) {
  std::string model_path, input_path;
  bool embedding_ids = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kRenderUsage, stdout);
      return 0;
    }
    // As the last argument, --model has no value, falls through to the "--" case below and ends in
    // the usage text.
    if (args[i] == "--model" && i + 1 < args.size()) {
      model_path = args[++i];
    } else if (args[i] == "--embedding-ids") {
      embedding_ids = true;
    } else if (args[i].starts_with("--") || !input_path.empty()) {
      // An empty model path doubles as the error signal, so bad arguments and a missing --model
      // share the exit with code 2. Leaving the loop keeps a later --model from setting the path
      // again.
      model_path.clear();
      break;
    } else {
      input_path = args[i];
    }
  }
  if (model_path.empty()) {
    std::fputs(kRenderUsage, stderr);
    return 2;
  }
  std::vector<uint8_t> image;
  if (!read_file_or_report(model_path, image)) return 1;
  std::string why;
  std::unique_ptr<Model> model = Model::load(image.data(), image.size(), &why);
  if (!model) {
    std::fprintf(stderr, "brisel: %s: %s\n", model_path.c_str(), why.c_str());
    return 1;
  }
  image = {};
  std::FILE* in = stdin;
  // The assignment runs only when a path was given; otherwise the input stays standard input.
  if (!input_path.empty() && (in = std::fopen(input_path.c_str(), "rb")) == nullptr) {
    std::fprintf(stderr, "brisel: cannot open %s\n", input_path.c_str());
    return 1;
  }

  ConversationRenderer renderer(*model);
  LineReader reader(in, kMaxLineBytes);
  std::string line, out, error;
  bool too_long = false, any_failed = false;
  while (reader.next(line, too_long)) {
    if (!too_long && is_blank(line)) continue;
    bool ok = false;
    // Set in advance for an overlong line, which never reaches render_line. For other lines a
    // failure puts its own reason here.
    error = std::string("longer than ") + std::to_string(kMaxLineBytes) + " bytes";
    if (!too_long) {
      // Running out of memory on one conversation is treated like any refused line, so the
      // following lines still get their turn.
      try {
        ok = render_line(renderer, line, embedding_ids, out, error, reader.number());
      } catch (const std::bad_alloc&) {
        error = "out of memory";
      }
    }
    if (ok) {
      std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
      std::fprintf(stderr, "line %llu: %s\n", static_cast<unsigned long long>(reader.number()),
                   error.c_str());
      any_failed = true;
    }
  }
  // Asked before the stream the reader was built on is closed. Standard input was not opened here,
  // so it is left open.
  const bool read_failed = reader.failed();
  if (in != stdin) std::fclose(in);
  if (read_failed) {
    std::fprintf(stderr, "brisel: read error on %s\n",
                 input_path.empty() ? "standard input" : input_path.c_str());
    return 1;
  }
  // Buffered output may fail to reach its target only at this point, for example on a full disk,
  // so the flush result counts toward the exit code.
  return std::fflush(stdout) == 0 && !any_failed ? 0 : 1;
}

}  // namespace brisel
