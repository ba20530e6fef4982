/*
 * Checks the JSON parser, the compact writer, the minifier and the minified validity check, mostly
 * by running tables of small texts through them. Rejection shows as a value of kind Invalid, not
 * as an exception, so the tests read `kind` before they trust the rest of a value. Accepted values
 * are usually written back with to_json_text and compared as text, which ties parser and writer
 * together. The depth helpers build texts on both sides of the nesting cap, and the last test
 * compares two routes to the same verdict over fixed and mutated inputs.
 */
#include "json/json_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "json/json_writer.h"

namespace brisel {
namespace {

using namespace std::string_view_literals;

// Depth 2 with inner "1" gives [[1]]; an empty inner leaves the innermost array empty. `depth`
// must not be negative, because the cast to size_t would turn -1 into a huge length.
std::string nested_arrays(int depth, std::string_view inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

// Structural equality, for round-trip checks on small values.
bool same_value(const JsonValue& a, const JsonValue& b) {
  // Comparing the sizes first keeps the loops below in bounds, since they index `b` by the sizes
  // of `a`. Numbers compare by source text, so 1 and 1.0 count as different.
  if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size() ||
      a.members.size() != b.members.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same_value(a.items[i], b.items[i])) return false;
  }
  // Members are matched by position, not looked up by key, so a changed order is a difference and
  // duplicate keys are each compared.
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].key != b.members[i].key ||
        !same_value(a.members[i].value, b.members[i].value)) {
      return false;
    }
  }
  return true;
}

TEST(ParseJson, BuildsValuesInSourceOrder) {
  const JsonValue value = parse_json("  {\"a\" : [1, -0.5e3, \"x\\u00e9\"] }  ");
  // The ASSERT forms end the test before members[0] or items[2] could be read from a value of the
  // wrong shape.
  ASSERT_EQ(value.kind, JsonKind::Object);
  ASSERT_EQ(value.members.size(), 1u);
  EXPECT_EQ(value.members[0].key, "a");
  const JsonValue& array = value.members[0].value;
  ASSERT_EQ(array.kind, JsonKind::Array);
  ASSERT_EQ(array.items.size(), 3u);
  EXPECT_EQ(array.items[0].kind, JsonKind::Number);
  EXPECT_EQ(array.items[0].text, "1");
  EXPECT_EQ(array.items[1].kind, JsonKind::Number);
  EXPECT_EQ(array.items[1].text, "-0.5e3");
  EXPECT_EQ(array.items[2].kind, JsonKind::String);
  EXPECT_EQ(array.items[2].text, "x\xC3\xA9");
  EXPECT_TRUE(value.text.empty());
  EXPECT_TRUE(value.items.empty());
}

TEST(ParseJson, KeepsDuplicateKeys) {
  const JsonValue value = parse_json(R"({"a":1,"a":2})");
  ASSERT_EQ(value.kind, JsonKind::Object);
  ASSERT_EQ(value.members.size(), 2u);
  EXPECT_EQ(value.members[1].value.text, "2");
  // Both members stay in the tree, but lookup by key returns the first one, so "a" finds 1 and not
  // 2.
  const JsonValue* found = find_member(value, "a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->text, "1");
}

// `expected` is the compact text of the parsed value; empty means Invalid.
struct DocumentCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

// An unterminated string is accepted at top level, where the writer adds the closing quote. Inside
// an array the same string swallows everything up to the end of the text, including any closing
// bracket, so the array stays open and the document is rejected.
TEST(ParseJson, AcceptsAndRejectsDocuments) {
  // The last row needs the sv suffix so that its length counts the NUL. A plain literal would be
  // measured up to the first zero byte, leaving just "1", which is valid.
  const DocumentCase cases[] = {
      {"true", "true", "true"},
      {"false with spaces", " \t\r\nfalse\n", "false"},
      {"null", "null", "null"},
      {"literal then space in array", "[true ]", "[true]"},
      {"integer", "0", "0"},
      {"negative zero kept as text", "-0", "-0"},
      {"fraction and exponent kept as text", "-12.50E+03", "-12.50E+03"},
      {"exponent without sign", "1e5", "1e5"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
      {"nested", R"([{"k":[null,{"x":false}]},"s"])", R"([{"k":[null,{"x":false}]},"s"])"},
      {"unterminated string at top level", "\"abc", "\"abc\""},
      {"lone quote", "\"", "\"\""},
      {"escaped quote inside array", R"(["a\"b"])", R"(["a\"b"])"},
      {"short unicode escape inside array", R"(["\u12"])", R"(["u12"])"},
      {"empty text", "", ""},
      {"whitespace only", " \n\t", ""},
      {"trailing comma in array", "[1,]", ""},
      {"trailing comma in object", R"({"a":1,})", ""},
      {"key without value", R"({"a"})", ""},
      {"missing value", R"({"a":})", ""},
      {"unquoted key", "{a:1}", ""},
      {"missing comma", "[1 2]", ""},
      {"missing member comma", R"({"a":1 "b":2})", ""},
      {"leading plus", "+1", ""},
      {"leading point", ".5", ""},
      {"point without digit", "1.", ""},
      {"exponent without digit", "1e", ""},
      {"exponent sign without digit", "1e+", ""},
      {"double minus", "--1", ""},
      {"lone minus", "-", ""},
      {"NaN", "NaN", ""},
      {"Infinity", "Infinity", ""},
      {"leading zero", "01", ""},
      {"literal with trailing bytes", "truex", ""},
      {"literal with trailing bytes in array", "[truex]", ""},
      {"truncated literal", "nul", ""},
      {"unterminated string in array", "[\"abc", ""},
      {"escaped closing quote in array", R"(["a\"])", ""},
      {"two values", "\"a\" \"b\"", ""},
      {"trailing bracket", "[1]]", ""},
      {"unclosed array", "[1", ""},
      {"unclosed object", "{", ""},
      {"closing bracket alone", "]", ""},
      {"NUL after value", "1\0"sv, ""},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonValue value = parse_json(c.input);
    // An empty `expected` can mark rejection because no accepted value is written as empty text:
    // even the empty string becomes two quote characters.
    if (c.expected.empty()) {
      EXPECT_EQ(value.kind, JsonKind::Invalid);
      // A rejected document must not hand back what was read before the error, such as the 1 in
      // [1,].
      EXPECT_TRUE(value.text.empty() && value.items.empty() && value.members.empty());
    } else {
      EXPECT_EQ(to_json_text(value), c.expected);
    }
  }
}

struct StringCase {
  const char* name;
  std::string_view input;     // a whole document holding one string
  std::string_view expected;  // the decoded bytes
};

TEST(ParseJson, DecodesStrings) {
  // The expected bytes before "A" are split into two literals because a hex escape takes as many
  // hex digits as follow, and A would be read as part of \xBD.
  const StringCase cases[] = {
      {"named escapes", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"quote, backslash, slash", R"("\"\\\/")", "\"\\/"},
      {"other escaped byte stands for itself", R"("\q\x")", "qx"},
      {"two-byte code point", R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {"one-byte edge", R"("\u007f")", "\x7F"},
      {"two-byte edges", R"("\u0080\u07ff")", "\xC2\x80\xDF\xBF"},
      {"three-byte edges", R"("\u0800\uffff")", "\xE0\xA0\x80\xEF\xBF\xBF"},
      {"escaped NUL", R"("\u0000")", "\0"sv},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"highest surrogate pair", R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {"lone high surrogate", R"("\ud83d")", "\xED\xA0\xBD"},
      {"lone low surrogate", R"("\ude00")", "\xED\xB8\x80"},
      {"inverted pair", R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},
      {"high surrogate then plain escape", R"("\ud83d\u0041")",
       "\xED\xA0\xBD"
       "A"},
      {"high surrogate then short escape", R"("\ud83d\ude0")",
       "\xED\xA0\xBD"
       "ude0"},
      {"invalid hex digits", R"("\uZZZZ")", "uZZZZ"},
      {"escape cut by end of text", "\"\\u12", "u12"},
      {"hex digits followed by more text", R"("\u00411")", "A1"},
      {"backslash as last byte", "\"abc\\", "abc\\"},
      {"raw control and high bytes copied", "\"\x01\t\xFF\xC3\"", "\x01\t\xFF\xC3"},
      {"raw NUL copied", "\"a\0b\""sv, "a\0b"sv},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonValue value = parse_json(c.input);
    ASSERT_EQ(value.kind, JsonKind::String);
    EXPECT_EQ(value.text, c.expected);
  }
}

// Depth 2 with inner "0" gives {"k":{"k":0}}. `inner` has no default here, since an empty one
// would leave the last key without a value and fail at any depth.
std::string nested_objects(int depth, std::string_view inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  return text + std::string(inner) + std::string(static_cast<size_t>(depth), '}');
}

// In 65 empty arrays the innermost one is a value inside 64 containers, so it passes. Putting a 1
// in it places that number inside 65, which is over the cap.
TEST(ParseJson, CapsNestingDepth) {
  struct DepthCase {
    const char* name;
    // The inputs are built at run time, so the case owns its string; a view would dangle once the
    // temporary was gone.
    std::string input;
    bool valid;
  };
  // A value may sit inside at most 64 open containers; an empty innermost container opens a
  // level but holds no value.
  const DepthCase cases[] = {
      {"64 arrays around a number", nested_arrays(64, "1"), true},
      {"65 empty arrays", nested_arrays(65), true},
      {"66 empty arrays", nested_arrays(66), false},
      {"65 arrays around a number", nested_arrays(65, "1"), false},
      {"64 arrays around an empty object", nested_arrays(64, "{}"), true},
      {"65 arrays around an empty object", nested_arrays(65, "{}"), false},
      {"64 objects around an empty object", nested_objects(64, "{}"), true},
      {"65 objects around an empty array", nested_objects(65, "[]"), false},
      {"65 objects around a number", nested_objects(65, "0"), false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_json(c.input).kind != JsonKind::Invalid, c.valid);
  }
}

// The second text is balanced, so nothing but the depth cap can reject it. A parser that recursed
// for each bracket without a cap could run out of stack on either text.
TEST(ParseJson, FailsCleanlyOnVeryDeepText) {
  EXPECT_EQ(parse_json(std::string(200000, '[')).kind, JsonKind::Invalid);
  EXPECT_EQ(parse_json(nested_arrays(200000)).kind, JsonKind::Invalid);
}

TEST(ParseJson, UsesAndRestoresCursor) {
  // The error sits three arrays deep, so a depth of 0 afterwards shows that failure paths also
  // undo each level they entered.
  JsonCursor failing{"[[[1,]]]"};
  EXPECT_EQ(parse_json(failing).kind, JsonKind::Invalid);
  EXPECT_EQ(failing.depth, 0);

  JsonCursor nested{" [[{\"a\":[]}]] "};
  EXPECT_EQ(parse_json(nested).kind, JsonKind::Array);
  EXPECT_EQ(nested.depth, 0);
  // The cursor ends after the trailing space, not right after the closing bracket.
  EXPECT_EQ(nested.pos, nested.text.size());

  // Parsing starts at position 2; reading from the start would meet "xx" and fail.
  JsonCursor offset{"xx[1]", 2};
  EXPECT_EQ(to_json_text(parse_json(offset)), "[1]");

  JsonCursor past_end{"[1]", 7};
  EXPECT_EQ(parse_json(past_end).kind, JsonKind::Invalid);

  // A negative depth would lift the cap; such a cursor is refused.
  JsonCursor negative{"[]", 0, -1};
  EXPECT_EQ(parse_json(negative).kind, JsonKind::Invalid);

  // The view may stop inside a larger buffer; nothing past it is read.
  const std::string buffer = "[1]2";
  // The view ends before the 2. Were that byte read, it would count as trailing text and make the
  // result Invalid.
  JsonCursor prefix{std::string_view(buffer).substr(0, 3)};
  EXPECT_EQ(to_json_text(parse_json(prefix)), "[1]");
}

TEST(ParseJson, RoundTripsThroughCompactText) {
  const std::string_view documents[] = {
      R"({"name":"get_weather","parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}})",
      R"([1,-0.5e3,0,true,false,null,"",[],{},[[]],{"a":{"a":{}}}])",
      "[\"tab\\t quote\\\" nl\\n ctl\\u0001 del\x7F \\u00e9 \\ud83d\\ude00 \\ud800 bs\\\\ sl/\"]",
      R"({"":"","a":1,"a":[1,2,{"a":null}]})",
      "\"\\u0000\\u001f\\b\\f\\r\"",
  };
  for (const std::string_view document : documents) {
    SCOPED_TRACE(document);
    const JsonValue first = parse_json(document);
    // Two Invalid values would compare as equal below, so without this check a document that fails
    // to parse could pass.
    ASSERT_NE(first.kind, JsonKind::Invalid);
    const std::string text = to_json_text(first);
    const JsonValue second = parse_json(text);
    // The tree comparison shows that writing loses nothing. The text comparison uses the first
    // output rather than the document, because a document may spell a character as an escape that
    // the writer emits differently.
    EXPECT_TRUE(same_value(first, second));
    EXPECT_EQ(to_json_text(second), text);
  }
}

struct MinifyCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

// In "x\\" y" the two backslashes form a pair, so the next quote closes the string and the space
// after it goes. In "a\" b" c" the escaped quote does not close it, so the space before b stays
// and the one before c goes.
TEST(MinifyJson, DropsWhitespaceOutsideStrings) {
  const MinifyCase cases[] = {
      {"structure", R"({ "a b" : [ 1 , 2 ] })", R"({"a b":[1,2]})"},
      {"escaped backslash ends string", R"("x\\" y")", R"("x\\"y")"},
      {"escaped quote keeps string open", R"("a\" b" c)", R"("a\" b"c)"},
      {"all four whitespace bytes", " \t\r\n[ \t\r\n]", "[]"},
      {"whitespace inside string kept", "\"\t \n\"", "\"\t \n\""},
      {"unterminated string kept to end", "[ \"a  b", "[\"a  b"},
      {"not validated", "x y\x01 z\f", "xy\x01z\f"},
      {"empty", "", ""},
  };
  for (const MinifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = minify_json(c.input);
    EXPECT_EQ(once, c.expected);
    // Minified text must come out of a second pass unchanged.
    EXPECT_EQ(minify_json(once), once);
  }
  // The minifier does not validate, so the nesting cap does not apply and all 200000 brackets come
  // back.
  const std::string deep(200000, '[');
  EXPECT_EQ(minify_json(deep), deep);
}

// The validity check for texts from outside must agree with parsing the minified copy, on the
// rule boundaries: whitespace inside literals and numbers (gone once minified), strings,
// escapes and the depth cap, and on mutations of well-formed documents.
TEST(MinifiedIsJson, AgreesWithParsingTheMinifiedCopy) {
  // Whitespace is dropped before the verdict counts, so "tr ue" must pass as true and "1 2" as 12,
  // while "true false" becomes truefalse and fails.
  std::vector<std::string> texts = {
      "", " ", "{}", "[]", "[ ]", "{ }", "0", "-0", "01", "- 1", "1 2", "1.", "1.5e", "1e+5",
      "2E-3", "tr ue", "t rue", "nul l", "truex", "true false", "[1,]", "[,1]", "{\"a\":1,}",
      "{\"a\" 1}", "{\"a\":}", "{a:1}", "\"abc", "\"a\\\"", "\"a\\", "[\"x\\\\\" ]",
      "[\"a b\" , \"c\"]", "{\"k\\u0041\":[null,true,false,-1.5e3]}", "[[[]]]", "[[[]]",
      "\"\\u12\"", "[\"\t\"]", "  [1]  ", "[1] x", "{\"a\":{\"b\":[1,{\"c\":\"d\"}]}}",
  };
  // These depths straddle the cap: empty arrays are valid up to 65, arrays around a number up to
  // 64.
  for (int depth : {63, 64, 65, 66}) {
    texts.push_back(std::string(static_cast<size_t>(depth), '[') +
                    std::string(static_cast<size_t>(depth), ']'));
    texts.push_back(std::string(static_cast<size_t>(depth), '[') + "1" +
                    std::string(static_cast<size_t>(depth), ']'));
  }
  // A fixed seed with plain remainders gives the same texts on each run and platform, so a failure
  // can be repeated; the standard distributions may differ between libraries.
  std::mt19937 rng(31);
  const std::string alphabet = " \t\n{}[]\",:\\-+.eE0123456789tfnulrsa";
  // A separate copy, because `texts` grows in the loop. Drawing from `texts` would pile edits upon
  // edits, while this keeps each mutation within three edits of a listed text.
  const std::vector<std::string> seeds(texts.begin(), texts.end());
  for (int i = 0; i < 4000; ++i) {
    std::string t = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // `at` may equal the size: an insertion then appends, and a replacement does nothing.
      const size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      // An empty text has no byte to replace, so it always takes the insertion. The random draw
      // comes first and happens either way.
      if (rng() % 2 == 0 || t.empty()) {
        t.insert(at, 1, c);
      } else if (at < t.size()) {
        t[at] = c;
      }
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(minified_is_json(t), parse_json(minify_json(t)).kind != JsonKind::Invalid)
        << "text: " << t;
  }
  EXPECT_FALSE(minified_is_json(std::string(200000, '[')));
}

}  // namespace
}  // namespace brisel
