// The brisel command-line program: conversations, tools, repair, embeddings, benchmarks, and
// model generation and inspection.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "brisel.h"
#include "cli/cli_commands.h"
#include "model/tarn_container.h"

namespace {

// The first argument picks a subcommand, which receives the remaining arguments and whose return
// value becomes the exit code. This text is printed whole as general help or after a usage error,
// and print_command_help also searches it for one command's lines, so its layout matters: a
// command's name follows exactly two spaces, and continuation lines are indented further. Help
// that was asked for goes to standard output with code 0, while a missing or unknown command sends
// the text to standard error with code 2.
constexpr const char* kUsage =
    "usage: brisel <command> [arguments]   (brisel <command> --help for details)\n"
    "  --version                                    the version, and the .tarn format read\n"
    "  chat [--model FILE] [--tools FILE] [--context TEXT|FILE] [--max-tokens N] [--jsonl]\n"
    "                                               talk to a model (default: the demo model)\n"
    "  gen --config NAME|FILE --seed N --out FILE   write a synthetic .tarn model\n"
    "                                               (NAME: tiny, full, demo, bench)\n"
    "  pack --config FILE --weights FILE.safetensors [--vocab FILE] --out FILE [--threads N]\n"
    "                                               quantise a float checkpoint into a .tarn\n"
    "  inspect FILE                                 print a model's layout as JSON\n"
    "  tokenize --model FILE [--no-prefix] [--pieces] TEXT\n"
    "                                               print the token ids of TEXT\n"
    "  detokenize --model FILE ID...                print the text of token ids\n"
    "  tools FILE.json                              show how a tools declaration is read\n"
    "  embed --model FILE TEXT                      print the embedding of TEXT as JSON\n"
    "  repair --tools FILE --query TEXT [--context TEXT] [--grounding TEXT] CALLS_JSON\n"
    "                                               repair a call list against the user's words\n"
    "  bench --model FILE [--prefill N] [--decode N] [--repeat N]\n"
    "                                               load time, tokens per second on 1 and\n"
    "                                               2 threads, peak memory\n"
    "  render --model FILE [IN.jsonl]               conversations as the token ids the engine\n"
    "                                               holds, with the mask of learned ids\n"
    "  logprobs --model FILE [--top K] [--logits-out F] [--hidden-out F] [IN.jsonl]\n"
    "                                               the engine's log-probabilities, logits,\n"
    "                                               layer rows and head outputs for ids\n"
#if BRISEL_SERVE
    "  serve [--model FILE] [--host ADDRESS] [--port N] [--api-key KEY] [--queue N]\n"
    "                                               the chat-completions API over HTTP\n"
#endif
    ;

// Help for the commands whose own parsers have none: the lines of the overview that start
// with the command's name.
bool print_command_help(std::string_view command) {
  const std::string_view usage = kUsage;
  bool found = false, in_command = false;
  // The search starts after the first line feed because the "usage:" line has a letter in its
  // third column and would pass for a command.
  for (size_t at = usage.find('\n') + 1; at < usage.size();) {
    const size_t end = usage.find('\n', at);
    const std::string_view line = usage.substr(at, end - at);
    // A non-space in the third column marks a new command. Other lines leave in_command as it was,
    // so "gen" prints its own line and the indented NAME line below it, then stops at "pack".
    if (line.size() > 2 && line[2] != ' ') {
      // For "  gen --config NAME|FILE" the next space is at index 5, so 5 - 2 = 3 characters give
      // "gen". The whole name is compared, which keeps "tokenize" from matching "detokenize".
      const std::string_view name = line.substr(2, line.find(' ', 2) - 2);
      in_command = name == command;
    }
    if (in_command) {
      // The view points into the whole text and has no terminator at the end of the line, so the
      // precision bounds what is printed.
      std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
      found = true;
    }
    // Every line of the text, the last included, must end in a line feed: otherwise find gives
    // npos, end + 1 wraps to 0 and the loop starts over without end.
    at = end + 1;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // Help is recognised here only as the sole argument; with anything beside it, the flag goes on
  // to the command with the rest.
  const bool help = args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
  // The commands listed here receive the flag themselves through the dispatch below. For a name
  // without lines in the usage text, print_command_help prints nothing and returns false, so "foo
  // --help" carries on and ends as an unknown command with code 2.
  if (help && command != "chat" && command != "embed" && command != "repair" &&
      command != "bench" && command != "pack" && command != "render" && command != "logprobs" &&
      command != "serve" && print_command_help(command)) {
    return 0;
  }
  if (command == "gen") return brisel::run_gen(args);
  if (command == "pack") return brisel::run_pack(args);
  if (command == "inspect") return brisel::run_inspect(args);
  if (command == "tokenize") return brisel::run_tokenize(args);
  if (command == "detokenize") return brisel::run_detokenize(args);
  if (command == "tools") return brisel::run_tools(args);
  if (command == "embed") return brisel::run_embed(args);
  if (command == "chat") return brisel::run_chat(args);
  if (command == "repair") return brisel::run_repair(args);
  if (command == "bench") return brisel::run_bench(args);
  if (command == "render") return brisel::run_render(args);
  if (command == "logprobs") return brisel::run_logprobs(args);
  if (command == "--version") {
    std::printf("brisel %s (reads .tarn format version %u)\n", BRISEL_VERSION_STRING,
                static_cast<unsigned>(brisel::kTarnFormatVersion));
    return 0;
  }
#if BRISEL_SERVE
  // Without BRISEL_SERVE both this branch and the usage lines for "serve" are compiled out, so the
  // name is reported as unknown.
  if (command == "serve") return brisel::run_serve(args);
#endif
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "brisel: unknown command '%s'\n%s", argv[1], kUsage);
  return 2;
}
