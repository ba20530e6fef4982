// The call decoder: which bytes of a call document it accepts and where it refuses.

#include "schema/call_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisel {
namespace {

// Feeds `text` to a copy and returns the offset of the first refused byte, or -1 when every
// byte is accepted.
int first_refusal(const CallDecoder& decoder, const std::string& text) {
  // Feeding a copy leaves the caller's decoder where it stood, so one state can be tried with
  // several continuations, as CallList does after "get".
  CallDecoder copy = decoder;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!copy.accept_char(static_cast<uint8_t>(text[i]))) return static_cast<int>(i);
  }
  return -1;
}

struct Fixture {
  // Must stay declared before the decoder: members are initialized in declaration order, and the
  // decoder is created from the address of this set.
  ToolSet tools;
  CallDecoder decoder;
  Fixture(const std::string& declarations, bool require_call = false,
          std::vector<std::string> allowed = {}, std::string user_text = "")
      : tools(compile_tools(declarations)),
        decoder(CallDecoder::create(&tools, require_call, std::move(allowed), user_text)) {}
  // A copied fixture would hold a decoder created from the address of the first fixture's tools,
  // so copying is ruled out. Copies of the decoder alone are fine while the fixture lives.
  Fixture(const Fixture&) = delete;
};

// One tool "t" whose parameters are {"type":"object","properties":{"a":<schema>}}.
std::string one_argument(const std::string& schema, const std::string& extra = "") {
  // The "}" after the schema closes "properties", so extra lands inside the parameters object and
  // has to start with its own comma, as in ,"required":["a"].
  return R"([{"name":"t","parameters":{"type":"object","properties":{"a":)" + schema + "}" + extra +
         "}}]";
}

std::string call(const std::string& arguments) {
  return R"([{"name":"t","arguments":)" + arguments + "}]";
}

// The offset inside `arguments` of the first refusal within call(arguments), or -1.
int argument_refusal(const Fixture& f, const std::string& arguments) {
  // The text before the arguments is 25 bytes long, so a refusal at byte 31 of the document is
  // reported as offset 6 of the arguments.
  const int prefix = static_cast<int>(std::string(R"([{"name":"t","arguments":)").size());
  const int at = first_refusal(f.decoder, call(arguments));
  return at < 0 ? -1 : at - prefix;
}

TEST(CallDecoder, CallList) {
  Fixture tools(R"([{"name":"get"},{"name":"get_time"},{"name":"b"}])");
  EXPECT_EQ(first_refusal(tools.decoder, "[]"), -1);
  EXPECT_EQ(first_refusal(tools.decoder, R"([{"name":"get","arguments":{}}])"), -1);
  EXPECT_EQ(
      first_refusal(tools.decoder,
                    R"([{"name":"get","arguments":{}},{"name":"b","arguments":{"x":[1,{}]}}])"),
      -1);
  // Byte 9 is the quote that opens the name and byte 10 the "n". No declared name starts with "n",
  // so the refusal comes at the first letter and not at the end of the name.
  EXPECT_EQ(first_refusal(tools.decoder, R"([{"name":"nope")"), 10);
  EXPECT_EQ(first_refusal(tools.decoder, R"([{"name": "get")"), 9);  // no white space
  EXPECT_EQ(first_refusal(tools.decoder, R"([{"name":"get","arguments":{}}, {)"), 31);
  EXPECT_EQ(first_refusal(tools.decoder, R"([{"name":"get","arguments":{}}]x)"), 31);

  Fixture required(R"([{"name":"get"}])", true);
  // The opening bracket is accepted, but with a call required the list may not close while it is
  // empty.
  EXPECT_EQ(first_refusal(required.decoder, "[]"), 1);

  // After the shorter of two names both its closing quote and the longer name continue.
  CallDecoder d = tools.decoder;
  ASSERT_TRUE(d.accept(R"([{"name":"get)"));
  EXPECT_EQ(first_refusal(d, "\""), -1);
  EXPECT_EQ(first_refusal(d, "_"), -1);
  std::optional<std::bitset<256>> next = d.first_bytes();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->test('"') && next->test('_'));
  // The count proves the set is exact here: nothing besides the quote and the underscore is
  // offered after "get".
  EXPECT_EQ(next->count(), 2u);

  Fixture only_b(R"([{"name":"get"},{"name":"b"}])", false, {"b"});
  // "get" is declared but not on the allowed list, so its first letter is refused as if the tool
  // did not exist.
  EXPECT_EQ(first_refusal(only_b.decoder, R"([{"name":"g)"), 10);
  EXPECT_EQ(first_refusal(only_b.decoder, R"([{"name":"b","arguments":{}}])"), -1);
}

TEST(CallDecoder, SameCallTwiceIsRefused) {
  Fixture f(R"([{"name":"t"}])");
  const std::string once = R"({"name":"t","arguments":{"x":1}})";
  // One call is 32 bytes, so the list is 67 bytes long and the expected offset is 64. The last
  // three bytes close the arguments, the call and the list. The repeat can only be known once the
  // arguments are complete, so everything before that brace is accepted.
  const std::string list = "[" + once + "," + once + "]";
  // Refused at the closing brace of the second call's arguments.
  EXPECT_EQ(first_refusal(f.decoder, list), static_cast<int>(list.size()) - 3);
}

TEST(CallDecoder, ArgumentRules) {
  struct Case {
    const char* name;
    std::string schema;
    std::string arguments;
    int refused_at;  // offset in the arguments text, -1 when all accepted
  };
  // Offsets count bytes from the start of the arguments. {"a": fills 0 to 4, so a value starts at
  // 5, and the fourth digit of 1000 is at 8. Bytes and characters differ in the maxLength case:
  // three two-byte characters fill 6 to 11, and the "x" at 12 is the fourth character. Many cases
  // expect the refusal as soon as no valid ending remains: with pattern "x" and maxLength 3, "ab"
  // still has room for an "x", but the "c" at 8 takes the last place. Rules that only the whole
  // value can settle, such as minLength, are refused at the byte that ends it.
  const Case cases[] = {
      {"integer refuses a point", R"({"type":"integer"})", R"({"a":1.5})", 6},
      {"integer refuses an exponent", R"({"type":"integer"})", R"({"a":1e5})", 6},
      {"integer maximum refuses the fourth digit", R"({"type":"integer","maximum":100})",
       R"({"a":1000})", 8},
      {"first digit above the maximum", R"({"type":"integer","maximum":5})", R"({"a":7})", 5},
      {"zero below the minimum", R"({"type":"integer","minimum":50})", R"({"a":0})", 5},
      {"bounds at the end of a number", R"({"type":"number","minimum":1,"maximum":2})",
       R"({"a":1.5})", -1},
      // No digit after "2." keeps the number at or below 2, so the "5" is refused.
      {"fraction that cannot end below the maximum", R"({"type":"number","maximum":2})",
       R"({"a":2.5})", 7},
      {"an exponent past the maximum", R"({"type":"number","maximum":2})", R"({"a":1e1})", 7},
      {"a leading zero that cannot reach the minimum", R"({"type":"number","minimum":1})",
       R"({"a":0.5})", 5},
      {"number in bounds", R"({"type":"number","minimum":1,"maximum":2})", R"({"a":1.5})", -1},
      {"multipleOf at the end", R"({"type":"number","multipleOf":2})", R"({"a":7})", 6},
      // No number in [1.2, 1.3) is a multiple of 0.5.
      {"multipleOf out of reach", R"({"type":"number","multipleOf":0.5})", R"({"a":1.2})", 7},
      {"string max length counts characters", R"({"type":"string","maxLength":3})",
       "{\"a\":\"\xC3\xA9\xC3\xA9\xC3\xA9x\"}", 12},
      {"string min length", R"({"type":"string","minLength":2})", R"({"a":"x"})", 7},
      {"a character no match can follow", R"({"type":"string","pattern":"^[0-9]+$"})",
       R"({"a":"12a"})", 8},
      {"pattern checked at the close", R"({"type":"string","pattern":"x"})", R"({"a":"ab"})", 8},
      {"pattern and maxLength together", R"({"type":"string","pattern":"x","maxLength":3})",
       R"({"a":"abc"})", 8},
      {"enumeration", R"({"enum":["left","light"]})", R"({"a":"lx"})", 7},
      {"enumeration accepted", R"({"enum":["left","light"]})", R"({"a":"light"})", -1},
      {"numeric enumeration", R"({"enum":[10,20]})", R"({"a":15})", 6},
      {"boolean refuses a string", R"({"type":"boolean"})", R"({"a":"true"})", 5},
      {"null", R"({"type":"null"})", R"({"a":null})", -1},
      {"unknown property", R"({"type":"string"})", R"({"b":"x"})", 2},
      {"no unused property left for a comma", R"({"type":"string"})", R"({"a":"x","a":"y"})", 8},
      {"trailing comma in an object", R"({"type":"object"})", R"({"a":{"x":1,}})", 12},
      {"trailing comma in an array", R"({"type":"array"})", R"({"a":[1,]})", 8},
      {"array item type", R"({"type":"array","items":{"type":"integer"}})", R"({"a":[1,"x"]})", 8},
      {"array min items", R"({"type":"array","minItems":2})", R"({"a":[1]})", 7},
      {"array max items refuses the comma", R"({"type":"array","maxItems":1})", R"({"a":[1,2]})",
       7},
      // Refused at the bracket that ends the repeated item.
      {"unique items", R"({"type":"array","uniqueItems":true})", R"({"a":[[1],[2],[1]]})", 16},
      {"alternatives", R"({"anyOf":[{"type":"integer"},{"type":"string"}]})", R"({"a":"x"})", -1},
      {"alternatives refuse others", R"({"anyOf":[{"type":"integer"},{"type":"string"}]})",
       R"({"a":true})", 5},
      {"nested object",
       R"({"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]})", R"({"a":{}})",
       6},
      {"free-form object", R"({"type":"object"})", R"({"a":{"any":[true,{"b":null}]}})", -1},
      {"space outside a string", R"({"type":"string"})", R"({"a": "x"})", 5},
      {"control byte in a string", R"({"type":"string"})", "{\"a\":\"x\ny\"}", 7},
      {"bad escape", R"({"type":"string"})", R"({"a":"\x"})", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, because the schema is compiled into the tool set. The trace above
    // names the case when an offset differs.
    Fixture f(one_argument(c.schema));
    EXPECT_EQ(argument_refusal(f, c.arguments), c.refused_at);
  }
}

TEST(CallDecoder, RequiredPropertiesAndKeys) {
  // The empty schemas put no limit on the values, so the refusals below come from the keys and the
  // required list alone.
  Fixture f(
      R"([{"name":"t","parameters":{"type":"object","properties":{"a":{},"b":{}},"required":["b"]}}])");
  EXPECT_EQ(argument_refusal(f, R"({"a":1})"), 6);  // "}" before the required "b"
  EXPECT_EQ(argument_refusal(f, R"({"a":1,"b":2})"), -1);
  EXPECT_EQ(argument_refusal(f, R"({"a":1,"b":2,"c":3})"), 12);  // no property left
  // An escape inside a key is refused where no property name could continue after it.
  Fixture keys(R"([{"name":"t","parameters":{"properties":{"ab":{}}}}])");
  EXPECT_EQ(argument_refusal(keys, R"({"a\u0062":1})"), -1);
  // Digits are checked one at a time. After "a" only "b", 0x62, can follow, so the third hex digit
  // has to be 6 and the 7 at offset 7 is refused.
  EXPECT_EQ(argument_refusal(keys, R"({"a\u007)"), 7);
  // "ab" is already a whole name and no longer one exists, so only the closing quote may follow
  // and the backslash at 4 is refused.
  EXPECT_EQ(argument_refusal(keys, R"({"ab\)"), 4);
}

TEST(CallDecoder, ArrayGuard) {
  // The schema sets no maxItems, so the limits met below are the decoder's own.
  Fixture f(one_argument(R"({"type":"array"})"));
  std::string items = "{\"a\":[";
  // The 64 items all differ, which keeps the limit on repeated items from stepping in before the
  // limit on length.
  for (int i = 0; i < 64; ++i) {
    if (i) items += ',';
    items += std::to_string(i);
  }
  EXPECT_EQ(argument_refusal(f, items + "]}"), -1);
  // items ends after "63", so its size is the offset of the comma that would start a 65th item.
  // The refusal falls on the comma because, once it is accepted, another item has to follow.
  EXPECT_EQ(argument_refusal(f, items + ",64]}"), static_cast<int>(items.size()));
  // Seven identical items are allowed; the comma before the eighth is not.
  std::string same = R"({"a":[7,7,7,7,7,7,7)";
  EXPECT_EQ(argument_refusal(f, same + "]}"), -1);
  EXPECT_EQ(argument_refusal(f, same + ",7]}"), static_cast<int>(same.size()));
  // Strings fall under the same repeat limit as numbers.
  std::string same_strings = R"({"a":["x","x","x","x","x","x","x")";
  EXPECT_EQ(argument_refusal(f, same_strings + ",\"x\"]}"), static_cast<int>(same_strings.size()));
}

TEST(CallDecoder, IdentifiersFollowTheUserText) {
  Fixture f(
      R"([{"name":"t","parameters":{"properties":{"user_id":{"type":"string"},"order_id":{"type":"integer"}}}}])",
      false, {}, "send it to bob_42 please");
  // A part of the user's word is enough: "bob_4" is only the start of "bob_42".
  EXPECT_EQ(argument_refusal(f, R"({"user_id":"bob_4"})"), -1);
  // The value's quote is at 11 and "bob_" fills 12 to 15. The "5" at 16 is refused because the
  // user's text has no "bob_5".
  EXPECT_EQ(argument_refusal(f, R"({"user_id":"bob_5"})"), 16);
  EXPECT_EQ(argument_refusal(f, R"({"order_id":42})"), -1);
  // The integer 42 is found inside "bob_42", so digits need not stand alone. "4" passes at 12, and
  // "3" at 13 leaves the user's text.
  EXPECT_EQ(argument_refusal(f, R"({"order_id":43})"), 13);
  // Without any digit in the user's words a numeric identifier cannot be named at all.
  Fixture no_digits(
      R"([{"name":"t","parameters":{"properties":{"order_id":{"type":"integer"},"x":{}}}}])", false,
      {}, "no numbers here");
  // The refusal is at the first letter of the key, not at the value: accepting the key would leave
  // no value that could follow. "x" is still declared, so the object itself can take a key.
  EXPECT_EQ(argument_refusal(no_digits, R"({"order_id":1})"), 2);
}

TEST(CallDecoder, QueriesAndFirstBytes) {
  Fixture f(one_argument(R"({"enum":["low","high"]})"));
  CallDecoder d = f.decoder;
  // Stops right before the value of "a", where the node is known but no value byte has been read.
  ASSERT_TRUE(d.accept(R"([{"name":"t","arguments":{"a":)"));
  EXPECT_EQ(d.phase(), DecoderPhase::Arguments);
  EXPECT_TRUE(d.at_value_start());
  ASSERT_NE(d.current_node(), nullptr);
  EXPECT_EQ(d.current_node()->type, SchemaType::Enumeration);
  ASSERT_TRUE(d.accept("\"hi"));
  EXPECT_EQ(d.value_mode(), ValueMode::String);
  // value_text holds the content without the opening quote.
  EXPECT_EQ(d.value_text(), "hi");
  EXPECT_FALSE(d.first_bytes().has_value());  // inside a string anything may follow
  ASSERT_TRUE(d.accept("gh\""));
  EXPECT_TRUE(d.top_value_complete());
  const std::bitset<256> after = *d.first_bytes();
  // first_bytes is an upper bound, not a verdict. The comma is listed although "a" is the only
  // property, and ArgumentRules shows accept_char refusing a comma when no property is left.
  EXPECT_TRUE(after.test(',') && after.test('}'));
  EXPECT_EQ(after.count(), 2u);
  ASSERT_TRUE(d.accept("}}]"));
  EXPECT_TRUE(d.finished());
  EXPECT_EQ(d.emitted().size(), 1u);
  // emitted keeps the arguments text of each completed call, here from its opening to its closing
  // brace.
  EXPECT_EQ(d.emitted()[0].second, R"({"a":"high"})");
}

TEST(CallDecoder, CopiesAreIndependent) {
  Fixture f(one_argument(R"({"type":"string"})"));
  CallDecoder a = f.decoder;
  ASSERT_TRUE(a.accept(R"([{"name":"t","arguments":{"a":"x)"));
  // Taken in the middle of a string, so the copy has to carry the partial text and the open
  // containers with it.
  CallDecoder b = a;
  ASSERT_TRUE(b.accept("y\"}}]"));
  EXPECT_TRUE(b.finished());
  EXPECT_FALSE(a.finished());
  EXPECT_EQ(a.value_text(), "x");
  ASSERT_TRUE(a.accept("z\"}}]"));
  // "xz" without a "y" shows that the bytes fed to b never reached a. Together with the checks
  // above, it proves the two share no mutable state.
  EXPECT_EQ(a.emitted()[0].second, R"({"a":"xz"})");
}

}  // namespace
}  // namespace brisel
