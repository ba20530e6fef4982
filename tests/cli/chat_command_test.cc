// brisel chat's choice of model, and the shipped default model making the calls it was trained
// for: a broken or retrained-badly default model fails here, not in a user's first minute.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json_parser.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "support/cli_run.h"
#include "support/scratch_dir.h"

namespace brisel {
namespace {

// Runs the chat command with requests fed from a scratch file and checks what it prints. For the
// default model, calls_for extracts the call list from the JSON output and described flattens it
// into one line of text, so a whole answer is compared as a string. Tests of the default model are
// skipped when its file is absent, while the demo model test runs regardless.
const std::string kExamples = std::string(BRISEL_SOURCE_DIR) + "/examples/";
const std::string kDefaultModel = std::string(BRISEL_SOURCE_DIR) + "/models/default.tarn";

bool default_model_present() { return std::ifstream(kDefaultModel).good(); }

// One request through `brisel chat --jsonl`: its document's listed calls.
JsonValue calls_for(const ScratchDir& scratch, const std::string& tools,
                    const std::string& request) {
  write_text_file(scratch.file("in.txt"), request + "\n");
  const CliResult r = run_brisel(scratch, "chat --tools '" + kExamples + tools + "' --jsonl < '" +
                                              scratch.file("in.txt") + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  JsonValue doc = parse_json(r.out);
  const JsonValue* calls = find_member(doc, "function_calls");
  return calls == nullptr ? JsonValue() : *calls;
}

// "name(key=json,...)" with the arguments in the order given, whatever order the model wrote.
std::string described(const JsonValue& calls, const std::vector<std::string>& keys) {
  // Calls are joined with no separator, so an unexpected second call also breaks the match.
  std::string out;
  for (const JsonValue& call : calls.items) {
    const JsonValue* name = find_member(call, "name");
    const JsonValue* arguments = find_member(call, "arguments");
    out += (name != nullptr ? to_json_text(*name) : "?") + "(";
    size_t found = 0;
    for (const std::string& key : keys) {
      const JsonValue* v = arguments != nullptr ? find_member(*arguments, key) : nullptr;
      // An absent key is left out of the text, which then differs from the expected one.
      if (v == nullptr) continue;
      out += key + "=" + to_json_text(*v) + ",";
      ++found;
    }
    // Catches arguments nobody listed: with keys room and power, a call that also carries level
    // has 3 members but 2 found, and ends in "+more)".
    if (arguments != nullptr && arguments->members.size() != found) out += "+more";
    out += ")";
  }
  return out;
}

TEST(ChatCommand, RunsTheDemoModelOnRequestAndRefusesAMissingFile) {
  ScratchDir scratch;
  write_text_file(scratch.file("in.txt"), "hello\n");
  const CliResult demo =
      run_brisel(scratch, "chat --model demo --jsonl < '" + scratch.file("in.txt") + "'");
  EXPECT_EQ(demo.exit_code, 0) << demo.err;
  EXPECT_NE(demo.out.find("\"type\""), std::string::npos);
  const CliResult missing =
      run_brisel(scratch, "chat --model '" + scratch.file("none.tarn") + "' --jsonl");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(missing.err.empty());
}

// Plain requests over the three example sets. A model of this size misses the odd phrasing
// (any trained model misses a few per cent of these), so one miss in the table is allowed;
// a broken or untrained model gets next to none right.
TEST(ChatCommand, TheDefaultModelMakesTheRightCalls) {
  if (!default_model_present()) GTEST_SKIP() << "no default model at " << kDefaultModel;
  ScratchDir scratch;
  struct Case {
    const char* tools;
    const char* request;
    std::vector<std::string> keys;
    const char* calls;
  };
  const Case cases[] = {
      {"smart_home.json",
       "turn off the hall lights",
       {"room", "power"},
       R"("set_light"(room="hall",power="off",))"},
      {"smart_home.json",
       "turn on the kitchen lights",
       {"room", "power"},
       R"("set_light"(room="kitchen",power="on",))"},
      {"smart_home.json", "play some jazz", {"query"}, R"("play_music"(query="jazz",))"},
      {"smart_home.json",
       "lock the front door",
       {"door", "locked"},
       R"("lock_door"(door="front",locked=true,))"},
      {"messaging_calendar.json", "call Priya", {"name"}, R"("callContact"(name="Priya",))"},
      {"messaging_calendar.json", "ring Priya", {"name"}, R"("callContact"(name="Priya",))"},
      {"messaging_calendar.json",
       "text Tom that dinner is ready",
       {"recipient", "body"},
       R"("sendMessage"(recipient="Tom",body="dinner is ready",))"},
      {"navigation.json",
       "navigate to Central Station",
       {"destination"},
       R"("start_navigation"(destination="Central Station",))"},
  };
  int misses = 0;
  std::string missed;
  for (const Case& c : cases) {
    const std::string got = described(calls_for(scratch, c.tools, c.request), c.keys);
    if (got == c.calls) continue;
    ++misses;
    missed += std::string(c.request) + " -> " + got + "\n";
  }
  EXPECT_LE(misses, 1) << missed;
}

// The tool result as a host reports it, with the call's arguments echoed: the confirmation
// still names what was done.
TEST(ChatCommand, TheDefaultModelConfirmsAToolResult) {
  if (!default_model_present()) GTEST_SKIP() << "no default model at " << kDefaultModel;
  ScratchDir scratch;
  write_text_file(scratch.file("in.txt"),
                  "turn on the bedroom lights\n"
                  "{\"status\": \"ok\", \"room\": \"bedroom\", \"power\": \"on\"}\n");
  const std::string tools = kExamples + "smart_home.json";
  const std::string context = kExamples + "context.json";
  const CliResult r = run_brisel(scratch, "chat --tools '" + tools + "' --context '" + context +
                                              "' --jsonl < '" + scratch.file("in.txt") + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const size_t end = r.out.find('\n');
  ASSERT_NE(end, std::string::npos) << r.out;
  const JsonValue answer = parse_json(r.out.substr(end + 1));
  const JsonValue* type = find_member(answer, "type");
  const JsonValue* text = find_member(answer, "reasoning");
  ASSERT_TRUE(type != nullptr && text != nullptr) << r.out;
  EXPECT_EQ(type->text, "respond");
  EXPECT_EQ(text->text, "The bedroom light is on.");
}

// An installed program runs the model installed beside it (found from the program's real
// file, also through a link), and one with none installed beside it the source tree's.
TEST(ChatCommand, FindsTheModelInstalledBesideTheProgram) {
  namespace fs = std::filesystem;
  ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());  // as the system names the program
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "brisel");
  fs::create_directories(root / "elsewhere");
  const fs::path program = root / "bin" / "brisel";
  fs::copy_file(BRISEL_CLI_PROGRAM, program);
  fs::create_symlink(program, root / "elsewhere" / "brisel");
  const std::string installed =
      (root / "bin" / ".." / "share" / "brisel" / "default.tarn").string();
  // A small model of its own, so that a run of the source tree's model cannot pass for it.
  ASSERT_EQ(run_brisel(scratch, "gen --config tiny --seed 1 --out '" + installed + "'").exit_code,
            0);
  write_text_file(scratch.file("in.txt"), "hello\n");

  struct Case {
    const char* name;
    fs::path program;
    bool model_installed;
    std::string model;  // the one the banner names; empty: none found
  };
  const Case cases[] = {
      {"installed", program, true, installed},
      {"through a link", root / "elsewhere" / "brisel", true, installed},
      {"source tree", program, false, default_model_present() ? kDefaultModel : ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.model_installed) fs::rename(installed, scratch.file("put_away.tarn"));
    const CliResult r = run_brisel(scratch, "chat < '" + scratch.file("in.txt") + "'", c.program);
    if (c.model.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find("no default model (looked at: " + installed), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out.rfind("brisel chat: " + c.model + "; ", 0), 0u) << r.out;
    }
  }
}

// A tools file the library would read leniently (nothing callable) stops chat, naming why.
TEST(ChatCommand, RefusesAToolsFileThatIsNotAListOfNamedDeclarations) {
  ScratchDir scratch;
  struct Case {
    const char* tools;
    const char* message;
  };
  const Case cases[] = {
      {"{\"name\": \"set_light\"}", "tools must be a JSON array"},
      {"[{\"name\": \"a\"}, \"b\"]", "tools[1] is not a declaration object"},
      {"[{\"description\": \"no name\"}]", "tools[0] has no \"name\""},
      {"[{\"type\": \"function\", \"function\": {\"name\": \"\"}}]", "tools[0] has no \"name\""},
      {"[{\"name\": \"a\", \"parameters\": []}]", "\"parameters\" must be a JSON Schema object"},
      {"[{\"name\": ", "not valid JSON"},
  };
  write_text_file(scratch.file("in.txt"), "hello\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    write_text_file(scratch.file("tools.json"), c.tools);
    const CliResult r =
        run_brisel(scratch, "chat --model demo --tools '" + scratch.file("tools.json") +
                                "' --jsonl < '" + scratch.file("in.txt") + "'");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The interactive view names an empty call list instead of printing nothing for it.
TEST(ChatCommand, ShowsAnEmptyCallList) {
  if (!default_model_present()) GTEST_SKIP() << "no default model at " << kDefaultModel;
  ScratchDir scratch;
  write_text_file(scratch.file("in.txt"), "what's the capital of France?\n");
  const CliResult r =
      run_brisel(scratch, "chat --tools '" + kExamples + "messaging_calendar.json' < '" +
                              scratch.file("in.txt") + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("no call (an empty call list)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace brisel
