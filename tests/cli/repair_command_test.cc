// brisel repair as a developer runs it: one JSON object with the repaired and restored calls,
// the two flags, the ungrounded entries and the negation test.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "json/json_parser.h"
#include "json/json_value.h"
#include "support/scratch_dir.h"

namespace brisel {
namespace {

// Single quotes stop the shell from expanding anything, so JSON with double quotes, spaces and
// braces reaches the command as one argument.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote is added and the string is opened again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Standard output of the command and its exit status.
std::pair<std::string, int> run(const std::string& args) {
  // `args` goes to the shell as it stands, so callers quote each word that needs it. Standard
  // error is merged into the output, which means that any message printed there also breaks the
  // exact comparison below.
  const std::string command = std::string(BRISEL_CLI_PROGRAM) + " repair " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The loop above reads to end of file first, because closing the pipe early could cut off a
  // command that is still writing. pclose then waits for the command and gives its wait status.
  const int status = pclose(pipe);
  // A command ended by a signal has no exit status and is reported as -1, like a failed popen.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class RepairCommand : public testing::Test {
 protected:
  void SetUp() override {
    tools_path_ = scratch_.file("tools.json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a command reads it. The declared names setHeater, Room and dueDate differ from the
    // set_heater, room and due_date used in the calls, which lets the tests tell `restored` from
    // `calls`.
    std::ofstream(tools_path_) << R"([{"type":"function","function":{"name":"setHeater",)"
                               << R"("parameters":{"type":"object","properties":{)"
                               << R"("Room":{"type":"string"},"dueDate":{"type":"string"}},)"
                               << R"("required":["Room"]}}}])";
  }
  ScratchDir scratch_;
  std::string tools_path_;
};

TEST_F(RepairCommand, PrintsTheDocument) {
  // `options` is already quoted for the shell, while `calls` is raw and gets quoted in the loop.
  // In the first case the context date 2025-03-12 and "tomorrow" turn 2020-01-01 into 2025-03-13,
  // and the room takes its capitals from the query.
  struct Case {
    const char* name;
    std::string options;
    const char* calls;
    const char* expected;
  } cases[] = {
      {"dates and restored names",
       R"(--context '{"date":"2025-03-12T09:00:00Z"}' --query 'heat the Guest Room tomorrow')",
       R"([{"name":"set_heater","arguments":{"room":"guest room","due_date":"2020-01-01"}}])",
       R"({"calls":"[{\"name\":\"set_heater\",\"arguments\":{\"room\":\"Guest Room\",\"due_date\":\"2025-03-13\"}}]",)"
       R"("restored":"[{\"name\":\"setHeater\",\"arguments\":{\"Room\":\"Guest Room\",\"dueDate\":\"2025-03-13\"}}]",)"
       R"("calls_doubtful":false,"calls_contradicted":false,"ungrounded":[],"negation":false})"},
      {"unsaid place reported and doubtful", "--query 'heat the house'",
       R"([{"name":"set_heater","arguments":{"room":"attic"}}])",
       R"({"calls":"[{\"name\":\"set_heater\",\"arguments\":{\"room\":\"attic\"}}]",)"
       R"("restored":"[{\"name\":\"setHeater\",\"arguments\":{\"Room\":\"attic\"}}]",)"
       R"("calls_doubtful":true,"calls_contradicted":false,"ungrounded":["set_heater.room"],)"
       R"("negation":false})"},
      {"explicit grounding text", "--query 'heat it' --grounding 'we talked about the attic'",
       R"([{"name":"set_heater","arguments":{"room":"attic"}}])",
       R"({"calls":"[{\"name\":\"set_heater\",\"arguments\":{\"room\":\"attic\"}}]",)"
       R"("restored":"[{\"name\":\"setHeater\",\"arguments\":{\"Room\":\"attic\"}}]",)"
       R"("calls_doubtful":false,"calls_contradicted":false,"ungrounded":[],"negation":false})"},
      {"negated request", "--query \"don't heat the den\"",
       R"([{"name":"set_heater","arguments":{"room":"den"}}])", nullptr},
      {"not a call list", "--query 'x'", "not json",
       R"({"calls":"not json","restored":"not json","calls_doubtful":false,)"
       R"("calls_contradicted":false,"ungrounded":[],"negation":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, status] =
        run("--tools " + shell_quote(tools_path_) + " " + c.options + " " + shell_quote(c.calls));
    EXPECT_EQ(status, 0);
    const JsonValue doc = parse_json(out);
    ASSERT_EQ(doc.kind, JsonKind::Object) << out;
    if (c.expected != nullptr) {
      // Comparing the bytes also fixes the key order, the escaping and the single newline at the
      // end.
      EXPECT_EQ(out, std::string(c.expected) + "\n");
    } else {
      const JsonValue* negation = find_member(doc, "negation");
      ASSERT_NE(negation, nullptr);
      // The parser keeps a literal's spelling in `text`, so true is compared as a string.
      EXPECT_EQ(negation->text, "true");
    }
  }
}

TEST_F(RepairCommand, UsageErrors) {
  // In turn: no tools, no query, no calls, a tools file that does not exist, and one argument too
  // many. The bare literals are wrapped in std::string because the elements of a braced list must
  // share one type.
  for (const std::string& args :
       {std::string("--query x '[]'"), "--tools " + shell_quote(tools_path_) + " '[]'",
        "--tools " + shell_quote(tools_path_) + " --query x",
        std::string("--tools /no/such/file --query x '[]'"),
        "--tools " + shell_quote(tools_path_) + " --query x '[]' extra"}) {
    SCOPED_TRACE(args);
    EXPECT_NE(run(args).second, 0);
  }
  EXPECT_EQ(run("--help").second, 0);
}

}  // namespace
}  // namespace brisel
