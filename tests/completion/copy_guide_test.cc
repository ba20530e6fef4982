// The copy guide: when a free-text value being written is a copy of the user's words, and
// which pieces keep it one.

#include "completion/copy_guide.h"

#include <gtest/gtest.h>

#include <bitset>
#include <string>

#include "schema/call_decoder.h"
#include "schema/tool_schema.h"

namespace brisel {
namespace {

constexpr const char* kTools =
    R"([{"name":"t","parameters":{"type":"object","properties":{)"
    R"("title":{"type":"string"},"date":{"type":"string"},)"
    R"("kind":{"type":"string","enum":["Wassermann","other"]},)"
    R"("code":{"type":"string","pattern":"^W"},"item_id":{"type":"string"},)"
    R"("tags":{"type":"array","items":{"type":"string"}}}}}])";
constexpr const char* kUser = "Meet me at the Wassermann Market, 5 km out";

TEST(CopyGuide, KeepsWholeWordsOfTheUsersText) {
  const ToolSet tools = compile_tools(kTools);
  const CopyGuide guide(kUser);
  struct Case {
    const char* arguments;  // fed after [{"name":"t","arguments":
    const char* piece;
    bool applies;
    bool keeps;  // read only where the guide applies
  };
  const Case cases[] = {
      {R"({"title":"Wasser)", "mann", true, true},
      {R"({"title":"Wasser)", "tool", true, false},
      {R"({"title":"wasser)", "mann mar", true, true},  // small letters for capitals copy
      {R"({"title":"Wasser)", "MA", true, false},       // a capital inside a word does not
      {R"({"title":"wASSER)", "mann", false, false},
      {R"({"title":"Wassermann Market)", "\"", true, true},
      {R"({"title":"Wassermann Market)", "\",", true, true},
      {R"({"title":"Wassermann Mar)", "\"", true, false},  // a quote in the middle of a word
      {R"({"title":"Wassermann)", "\\\"", true, false},    // escapes are never copies
      {R"({"title":"Wassermann Market, 5)", " km", true, true},
      {R"({"title":"Wassermann )", "\"", true, false},       // never closed on a blank
      {R"({"tags":["Wasser)", "mann", true, true},           // items of free text too
      {R"({"title":")", "Wasser", false, false},             // the first piece is the model's
      {R"({"title":"ermann)", " Market", false, false},      // not from the start of a word
      {R"({"title":"Wassermann Hall)", "\"", false, false},  // no longer a copy
      {R"({"date":"Wasser)", "mann", false, false},          // dates keep their declared form
      {R"({"kind":"Wasser)", "mann", false, false},          // listed values
      {R"({"code":"Wasser)", "mann", false, false},          // patterns
      {R"({"item_id":"Wasser)", "mann", false, false},       // identifiers have their own rule
      {R"({"tit)", "le", false, false},                      // keys
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arguments) + " + " + c.piece);
    CallDecoder decoder = CallDecoder::create(&tools, false, {}, kUser);
    ASSERT_TRUE(decoder.accept(std::string(R"([{"name":"t","arguments":)") + c.arguments));
    EXPECT_EQ(guide.applies(decoder), c.applies);
    if (c.applies) {
      EXPECT_EQ(guide.keeps_copy(decoder, c.piece), c.keeps);
    }
  }
}

TEST(CopyGuide, AFreeTextValueIsNotClosedEmpty) {
  const ToolSet tools = compile_tools(kTools);
  const CopyGuide guide(kUser);
  CallDecoder decoder = CallDecoder::create(&tools, false, {}, kUser);
  ASSERT_TRUE(decoder.accept(R"([{"name":"t","arguments":{"title":")"));
  EXPECT_TRUE(guide.should_replace(decoder, "\","));
  EXPECT_FALSE(guide.should_replace(decoder, "Wasser"));  // the first piece is the model's
  EXPECT_TRUE(guide.may_replace(decoder, "Zed"));
  EXPECT_FALSE(guide.may_replace(decoder, "\""));
  CallDecoder listed = CallDecoder::create(&tools, false, {}, kUser);
  ASSERT_TRUE(listed.accept(R"([{"name":"t","arguments":{"code":")"));
  EXPECT_FALSE(guide.should_replace(listed, "\""));  // not free text: its own rules decide
  ASSERT_TRUE(decoder.accept("Wasser"));
  EXPECT_TRUE(guide.should_replace(decoder, "tool"));
  EXPECT_TRUE(guide.may_replace(decoder, "mann"));
  EXPECT_FALSE(guide.may_replace(decoder, "tool"));
}

TEST(CopyGuide, NextBytesOfACopy) {
  const ToolSet tools = compile_tools(kTools);
  const CopyGuide guide("Wassermann Market and the wasser tower");
  const struct {
    const char* value;  // fed after {"title":"
    const char* bytes;  // every byte a copying piece may start with
  } cases[] = {
      {"Wasser", "mM \""},       // both places: inside a word, and a whole one
      {"Wassermann", " \""},     // a word ends: on, or closed
      {"tower", "\""},           // the end of the text
      {"Wassermann Mar", "kK"},  // inside a word: no closing quote
      {"Wassermann ", "mM"},     // nor on a blank
      {"Wasserfall", ""},        // no longer a copy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CallDecoder decoder = CallDecoder::create(&tools, false, {}, "");
    ASSERT_TRUE(decoder.accept(std::string(R"([{"name":"t","arguments":{"title":")") + c.value));
    std::bitset<256> expected;
    for (const char* b = c.bytes; *b != '\0'; ++b) expected.set(static_cast<uint8_t>(*b));
    EXPECT_EQ(guide.next_bytes(decoder), expected);
  }
}

TEST(CopyGuide, ReasoningWordsGoOnTowardsTheUsersWords) {
  const CopyGuide guide("call Siobhan O'Neill on 0770");
  struct Case {
    const char* word;
    const char* piece;
    bool applies;
    bool keeps;  // read only where the guide applies
  };
  const Case cases[] = {
      {"Sio", "bhan", true, true},    {"Sio", "bh", true, true},     {"Sio", "user", true, false},
      {"Sio", " O", true, false},  // a word cut short
      {"Siobh", "an.", true, true},   {"siobh", "an", true, true},   {"Siobh", "AN", true, false},
      {"Siobhan", "s", false, false},  // whole already: the model's own from here
      {"S", "user", false, false},     // one byte says too little
      {"Cal", "endar", true, false},  {"", "Siobhan", false, false}, {"Zed", "dy", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " + " + c.piece);
    EXPECT_EQ(guide.word_applies(c.word), c.applies);
    if (c.applies) {
      EXPECT_EQ(guide.word_keeps(c.word, c.piece), c.keeps);
    }
  }
  std::string word;
  for (const char* piece : {"Call", " ", "Sio", "bh", "an", ".", " O", "'", "Ne"}) {
    CopyGuide::follow_word(word, piece);
  }
  EXPECT_EQ(word, "Ne");
}

TEST(CopyGuide, NoUserTextNoGuidance) {
  const ToolSet tools = compile_tools(kTools);
  CallDecoder decoder = CallDecoder::create(&tools, false, {}, "");
  ASSERT_TRUE(decoder.accept(R"([{"name":"t","arguments":{"title":"Wasser)"));
  EXPECT_FALSE(CopyGuide("").applies(decoder));
}

}  // namespace
}  // namespace brisel
