/*
 * Table-driven checks for scan_json_value, which reads one JSON value from a position in the text
 * and appends its canonical form to an output string. Most tests send rows through run_cases,
 * which uses canonical to start at position 0 and turn a failed scan into "FAIL". The rows show
 * strict structure but a loose number grammar, with fractions and exponents rewritten and escapes
 * resolved. The position test calls the scanner directly, because only there do the caller's
 * position and earlier output matter.
 */
#include "json/canonical_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brisel {
namespace {

using namespace std::string_view_literals;

// The canonical text of a whole document, or "FAIL".
std::string canonical(std::string_view text) {
  // The end position is dropped here, so bytes after the first value do not show in the result;
  // the position test checks where a scan stops.
  size_t pos = 0;
  std::string out;
  if (!scan_json_value(text, pos, out)) return "FAIL";
  return out;
}

struct Case {
  const char* name;
  std::string_view input;
  std::string_view expected;  // "FAIL" when the scan must fail
};

void run_cases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // EXPECT lets the loop go on after a mismatch, so the trace is what ties a failure to its row.
    SCOPED_TRACE(c->name);
    const std::string out = canonical(c->input);
    EXPECT_EQ(out, c->expected);
    // Canonical text must survive a second scan unchanged: 1e3 gives 1000.0, and 1000.0 must give
    // 1000.0 again.
    if (out != "FAIL") {
      EXPECT_EQ(canonical(out), out) << "not a fixed point";
    }
  }
}

TEST(ScanJsonValue, RewritesNumbers) {
  // A token with a point or exponent goes through a double and comes out in its shortest form,
  // plain for exponents -4 to 15. So 9007199254740993.0, which is 2^53 + 1, has no exact double
  // and rounds to the even neighbour ending in 992. Overflowing tokens are copied, underflow and
  // negative zero become 0.0, and integer tokens stay as text unless they hold nothing but zeros.
  const Case cases[] = {
      {"trailing zero dropped", "1.50", "1.5"},
      {"exponent to plain", "1e3", "1000.0"},
      {"whole fraction keeps .0", "2.0", "2.0"},
      {"negative with exponent", "-2.50E+2", "-250.0"},
      {"plain fraction", "123.456", "123.456"},
      {"smallest plain exponent", "0.0001", "0.0001"},
      {"below plain range", "0.00001", "1e-05"},
      {"above plain range", "1e16", "1e+16"},
      {"largest plain exponent", "1.5e15", "1500000000000000.0"},
      {"sixteen digits at e15", "9007199254740993.0", "9007199254740992.0"},
      {"exponent form with fraction", "-1.5e-7", "-1.5e-07"},
      {"three-digit exponent", "1E+308", "1e+308"},
      {"seventeen digits", "0.30000000000000004", "0.30000000000000004"},
      {"shortest of a long token", "0.1000000000000000055511151231257827", "0.1"},
      {"seventeen digits above plain range", "123456789012345678.0", "1.2345678901234568e+17"},
      {"smallest subnormal", "4.9406564584124654e-324", "5e-324"},
      {"underflow to zero", "1e-400", "0.0"},
      {"negative underflow unsigned", "-1e-400", "0.0"},
      {"negative zero fraction unsigned", "-0.0", "0.0"},
      {"negative zero exponent unsigned", "-0e5", "0.0"},
      {"overflow copied", "1e999", "1e999"},
      {"negative overflow copied", "-1e999", "-1e999"},
      {"overflow with junk copied", "1.5e400e2", "1.5e400e2"},
      {"loose token read as prefix", "1.5.3", "1.5"},
      {"leading point", ".5", "0.5"},
      {"unreadable token is zero", "e5", "0.0"},
      {"lone point is zero", ".", "0.0"},
      {"negative zero integer", "-0", "0"},
      {"all-zero integer", "000", "0"},
      {"lone minus counts as zeros", "-", "0"},
      {"leading zeros kept", "007", "007"},
      {"negative integer", "-12", "-12"},
      {"huge integer kept", "123456789012345678901234567890", "123456789012345678901234567890"},
      {"loose integer kept", "1-2", "1-2"},
      {"numbers in array", "[ 1.0 , 2 , -0 ]", "[1.0,2,0]"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

TEST(ScanJsonValue, RewritesStructureAndLiterals) {
  // Structure gets none of the leniency numbers get: a stray comma or missing colon fails the
  // whole scan. NaN and the infinities are copied although standard JSON has no such literals.
  const Case cases[] = {
      {"spaces dropped", R"({ "a" : [ true , null ] })", R"({"a":[true,null]})"},
      {"empty array", "[]", "[]"},
      {"empty object", "{}", "{}"},
      {"empty with spaces", "[ \t\r\n]", "[]"},
      {"empty object with spaces", "{ }", "{}"},
      {"nested", R"([{"k":{"j":[[],{}]}},false])", R"([{"k":{"j":[[],{}]}},false])"},
      {"duplicate keys kept", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"NaN copied", "NaN", "NaN"},
      {"infinities copied", "[Infinity,-Infinity]", "[Infinity,-Infinity]"},
      {"trailing comma", "[1,]", "FAIL"},
      {"object trailing comma", R"({"a":1,})", "FAIL"},
      {"missing colon", R"({"a" 1})", "FAIL"},
      {"unquoted key", "{a:1}", "FAIL"},
      {"missing comma", "[1 2]", "FAIL"},
      {"unclosed array", "[1", "FAIL"},
      {"unclosed object", R"({"a":1)", "FAIL"},
      {"missing member value", R"({"a":})", "FAIL"},
      {"not a value", "x", "FAIL"},
      {"truncated literal", "tru", "FAIL"},
      {"empty text", "", "FAIL"},
      {"whitespace only", " \n", "FAIL"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

TEST(ScanJsonValue, ReescapesStrings) {
  const Case cases[] = {
      {"escapes resolved", R"("caf\u00e9 \/ x")", "\"caf\xC3\xA9 / x\""},
      {"control escape kept", R"("\u0001")", R"("\u0001")"},
      {"escaped NUL", R"("\u0000")", R"("\u0000")"},
      {"named escapes", R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
      {"unicode for named", R"("\u0008\u0009\u000A\u000c\u000D\u0022\u005C")",
       R"("\b\t\n\f\r\"\\")"},
      {"raw control bytes escaped", "\"\t\x1F\"", R"("\t\u001f")"},
      {"raw high bytes copied", "\"\xFF\xC3\xA9\"", "\"\xFF\xC3\xA9\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", R"("\ud83d")", "\"\xED\xA0\xBD\""},
      {"high surrogate then other escape", R"("\ud83d\u0041")",
       "\"\xED\xA0\xBD"
       "A\""},
      {"high surrogate then short escape", R"("\ud83d\ude0")", "FAIL"},
      {"unknown escape", R"("\x")", "FAIL"},
      {"short unicode escape", R"("\u00")", "FAIL"},
      {"bad hex digit", R"("\u00g0")", "FAIL"},
      {"unterminated", R"("abc)", "FAIL"},
      {"escaped closing quote", R"("abc\")", "FAIL"},
      {"backslash at end", "\"\\", "FAIL"},
      {"key re-escaped", "{\"\\u0041\\n\":\"\\/\"}", R"({"A\n":"/"})"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

TEST(ScanJsonValue, AdvancesPositionOnlyOnSuccess) {
  const std::string_view text = "  [ 1 ] tail";
  size_t pos = 0;
  std::string out = "keep:";
  ASSERT_TRUE(scan_json_value(text, pos, out));
  // Two spaces and the five bytes of "[ 1 ]" make 7; the space before "tail" is not consumed.
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(out, "keep:[1]");

  // Failure leaves both the position and the earlier output as they were.
  pos = 7;
  EXPECT_FALSE(scan_json_value(text, pos, out));
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(out, "keep:[1]");
  pos = 0;
  // The scan fails only after an object, a key and two numbers have been read, so any partial
  // output must be rolled back.
  EXPECT_FALSE(scan_json_value(R"({"a":[1,2,)", pos, out));
  EXPECT_EQ(out, "keep:[1]");

  // Values scan one after another; the literal's next byte is left to the caller.
  const std::string_view sequence = "true1 \"s\"";
  pos = 0;
  out.clear();
  ASSERT_TRUE(scan_json_value(sequence, pos, out));
  ASSERT_TRUE(scan_json_value(sequence, pos, out));
  ASSERT_TRUE(scan_json_value(sequence, pos, out));
  EXPECT_EQ(out, "true1\"s\"");
  EXPECT_EQ(pos, sequence.size());

  // A start beyond the end, here 10 in a 9-byte text, must return false rather than read out of
  // range.
  pos = sequence.size() + 1;
  EXPECT_FALSE(scan_json_value(sequence, pos, out));
}

TEST(ScanJsonValue, CapsNestingDepth) {
  struct DepthCase {
    const char* name;
    // Owns its bytes, since a view of the concatenated temporaries would dangle once the table is
    // built.
    std::string input;
    bool ok;
  };
  // A value may sit inside at most 64 open containers. The innermost of 65 empty arrays is inside
  // 64 and passes; a number inside 65 arrays does not. The rows with 200000 brackets need the cap
  // to act early, before recursion could use up the stack.
  const DepthCase cases[] = {
      {"65 empty arrays", std::string(65, '[') + std::string(65, ']'), true},
      {"66 empty arrays", std::string(66, '[') + std::string(66, ']'), false},
      {"64 arrays around a number", std::string(64, '[') + "1" + std::string(64, ']'), true},
      {"65 arrays around a number", std::string(65, '[') + "1" + std::string(65, ']'), false},
      {"200000 open brackets", std::string(200000, '['), false},
      {"200000 nested arrays", std::string(200000, '[') + std::string(200000, ']'), false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(c.input) != "FAIL", c.ok);
  }
}

}  // namespace
}  // namespace brisel
