// Free-text values that run on into another argument's words end before them, and values
// that start inside a person's name start after it; only then.

#include "grounding/sibling_words.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// A tail is cut when the query shows that it leads into another argument. In "play hey you in the
// den please" the value "hey you in the" is followed by den, which is the room, so "in the" goes.
// In "play walk on the wild side" the words after "walk on the" are not the room, so the value
// stays whole.
TEST(TrimSiblingTails, EndsBeforeAnotherArgumentsWords) {
  // One mood value contains "in the kitchen" on purpose: it looks like a tail that names the room,
  // but cutting it would leave a value the enum does not list. The event tool has a title and a
  // location, for the row where a title keeps its place.
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"play","parameters":{"type":"object","properties":{"query":{"type":"string"},)"
      R"("room":{"type":"string"},"volume":{"type":"integer"},)"
      R"("mood":{"type":"string","enum":["calm in the kitchen","loud"]}}}},)"
      R"({"name":"event","parameters":{"type":"object","properties":{"title":{"type":"string"},)"
      R"("location":{"type":"string"}}}}])");
  // Wraps bare members in a single play call, so a row shows only the arguments that matter.
  auto play = [](const char* arguments) {
    return std::string(R"([{"name":"play","arguments":{)") + arguments + "}}]";
  };
  const struct {
    const char* what;
    const char* query;
    std::string calls;
    // The cut keeps the casing of the value, so "i'm a" stays lower case under a shouted query. A
    // cut that would leave nothing is not made: "in the den" stays although all of it points to
    // the room. "Pump Up the Volume" also stays, because in the query its last word is followed by
    // "at volume 5" and not by the number.
    std::string expected;
  } cases[] = {
      {"the room inside the value", "Play Despacito in Leo's bedroom",
       play(R"("query":"Despacito in Leo's bedroom","room":"Leo's bedroom")"),
       play(R"("query":"Despacito","room":"Leo's bedroom")")},
      {"the room right after the value", "play hey you in the den please",
       play(R"("query":"hey you in the","room":"den")"), play(R"("query":"hey you","room":"den")")},
      {"any case", "PLAY I'M A IN THE SIPHONS",
       play(R"("query":"i'm a in the siphons","room":"siphons")"),
       play(R"("query":"i'm a","room":"siphons")")},
      {"a number's key before the number", "play coffee suitors at volume 6 now",
       play(R"("query":"coffee suitors at volume","volume":6)"),
       play(R"("query":"coffee suitors","volume":6)")},
      {"the number said in a word", "play Ludovico Einaudi at volume three in the den",
       play(R"("query":"Ludovico Einaudi at volume","volume":3)"),
       play(R"("query":"Ludovico Einaudi","volume":3)")},
      {"a short form of the key", "play blue vol 6", play(R"("query":"blue vol","volume":6)"),
       play(R"("query":"blue","volume":6)")},
      {"the key word is the value's own", "play Pump Up the Volume at volume 5",
       play(R"("query":"Pump Up the Volume","volume":5)"),
       play(R"("query":"Pump Up the Volume","volume":5)")},
      {"a room word that is not the room", "play Kitchen Nightmares in the den",
       play(R"("query":"Kitchen Nightmares","room":"den")"),
       play(R"("query":"Kitchen Nightmares","room":"den")")},
      {"linking words the request does not follow with the room", "play walk on the wild side",
       play(R"("query":"walk on the","room":"den")"),
       play(R"("query":"walk on the","room":"den")")},
      {"nothing left", "play in the den", play(R"("query":"in the den","room":"den")"),
       play(R"("query":"in the den","room":"den")")},
      {"listed values keep their form", "play calm in the kitchen",
       play(R"("mood":"calm in the kitchen","room":"kitchen")"),
       play(R"("mood":"calm in the kitchen","room":"kitchen")")},
      {"a title may name its place", "lunch at Nando's on Friday",
       R"([{"name":"event","arguments":{"title":"lunch at Nando's","location":"Nando's"}}])",
       R"([{"name":"event","arguments":{"title":"lunch at Nando's","location":"Nando's"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue calls = parse_json(c.calls);
    // The catalog is needed to tell listed values from free text; the edit is made in place.
    trim_sibling_tails(calls, c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

// The head is cut only when the value starts partway into the name. "Earl a stick inside a swill"
// begins at the second word of "Carlos Earl", so "Earl" goes, while a value that starts with the
// full name is kept.
TEST(DropSiblingHeads, StartsAfterThePersonsName) {
  // The first parameter fills recipient, the value whose words may be cut from the front of body.
  auto send = [](const char* to, const char* body) {
    return std::string(R"([{"name":"send","arguments":{"recipient":")") + to + R"(","body":")" +
           body + "\"}}]";
  };
  const struct {
    const char* what;
    const char* query;
    std::string calls;
    std::string expected;
  } cases[] = {
      {"inside the name", "tell Carlos Earl a stick inside a swill thanks",
       send("Carlos Earl", "Earl a stick inside a swill"),
       send("Carlos Earl", "a stick inside a swill")},
      {"after the name", "tell Carlos Earl a stick", send("Carlos Earl", "a stick"),
       send("Carlos Earl", "a stick")},
      {"at the name's start", "tell Carlos Earl a stick",
       send("Carlos Earl", "Carlos Earl a stick"), send("Carlos Earl", "Carlos Earl a stick")},
      {"nothing would be left", "tell Carlos Earl", send("Carlos Earl", "Earl"),
       send("Carlos Earl", "Earl")},
      {"not copied", "tell Carlos Earl hi", send("Carlos Earl", "Earl says hi"),
       send("Carlos Earl", "Earl says hi")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue calls = parse_json(c.calls);
    // No catalog here, so the decision rests on the arguments and the query alone. The body must
    // be copied from the query: "Earl says hi" is not in "tell Carlos Earl hi" and stays, although
    // it starts with part of the name.
    drop_sibling_heads(calls, c.query);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

// Day words leave the title only when the call has a date argument to hold them, and never when
// the title would end up empty. A linking word goes too if the query leads from it to the day:
// "Football training in" is followed by "for Sunday", so "in" is dropped.
TEST(DropTitleDates, TheDaysWordsAreTheDates) {
  // With dated false the date member is left out, and "standup tomorrow" must then stay, since the
  // title is the only place that has the day. The fixed 2026-12-15 is a Tuesday and serves the
  // Friday and Sunday rows as well, so the cut does not depend on the date agreeing with the day
  // named.
  auto event = [](const char* title, bool dated = true) {
    return std::string(R"([{"name":"event","arguments":{"title":")") + title + "\"" +
           (dated ? R"(,"date":"2026-12-15")" : "") + "}}]";
  };
  const struct {
    const char* what;
    const char* query;
    std::string calls;
    std::string expected;
  } cases[] = {
      {"a day at the end", "add team standup tomorrow at 9:15", event("Team standup tomorrow"),
       event("Team standup")},
      {"a day after a linking word", "add lunch on Friday", event("lunch on Friday"),
       event("lunch")},
      {"a linking word before the day", "put football training in for Sunday at 10am",
       event("Football training in"), event("Football training")},
      {"a linking word the day does not follow", "add see an artist in", event("see an artist in"),
       event("see an artist in")},
      {"no day in the title", "add protest march on Friday", event("Protest march"),
       event("Protest march")},
      {"no date argument", "add team standup tomorrow", event("standup tomorrow", false),
       event("standup tomorrow", false)},
      {"nothing would be left", "add tomorrow", event("tomorrow"), event("tomorrow")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue calls = parse_json(c.calls);
    drop_title_dates(calls, c.query);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

// The query value runs on into the request behind the second call. The cut falls at the joining
// word before that request, so "and" goes as well.
TEST(CutAtOtherCalls, EndsBeforeTheNextRequest) {
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"play","parameters":{"type":"object","properties":{"query":{"type":"string"}}}},)"
      R"({"name":"lock","parameters":{"type":"object","properties":{)"
      R"("door":{"type":"string","enum":["garage","front"]}}}}])");
  // Builds two calls, play first and lock second, because the pass needs another call's value to
  // find where the next request begins. The query value is the one under test; door should come
  // out unchanged.
  auto calls_of = [](const char* query_value, const char* door) {
    return std::string(R"([{"name":"play","arguments":{"query":")") + query_value +
           R"("}},{"name":"lock","arguments":{"door":")" + door + "\"}}]";
  };
  const struct {
    const char* what;
    const char* query;
    std::string calls;
    std::string expected;
  } cases[] = {
      {"into the other call's value", "put on teasing clinchers and unlock the garage door",
       calls_of("teasing clinchers and unlock the garage", "garage"),
       calls_of("teasing clinchers", "garage")},
      {"the other value just after", "put on teasing clinchers and then lock the garage",
       calls_of("teasing clinchers and then lock", "garage"),
       calls_of("teasing clinchers", "garage")},
      {"a joining word of the value's own", "play Marks and Spencer and lock the front door",
       calls_of("Marks and Spencer", "front"), calls_of("Marks and Spencer", "front")},
      {"no other call", "play rock and roll",
       R"([{"name":"play","arguments":{"query":"rock and roll"}}])",
       R"([{"name":"play","arguments":{"query":"rock and roll"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue calls = parse_json(c.calls);
    // For "teasing clinchers and then lock" the garage follows just after the value in the query,
    // which is enough to cut back to "teasing clinchers". "Marks and Spencer" has a joining word
    // too, but no part of the other request, so it is left whole.
    cut_at_other_calls(calls, c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

TEST(SiblingWords, HostileInput) {
  const ToolCatalog catalog = build_catalog("[]");
  // Grows 11 bytes a round to 200,006 bytes, so the words of the values match at thousands of
  // places and a pass that restarts at each match would be slow.
  std::string query = "play";
  while (query.size() < 200000) query += " in the den";
  // The keys and values give every one of the four passes something to look at, and the list also
  // holds a bare number and an entry with no name whose arguments are an array. The text is
  // compact, so its length can be compared with the written result.
  const std::string calls_text =
      R"([{"name":"x","arguments":{"query":"in the den in the","room":"den","volume":3,)"
      R"("recipient":"den","title":"den in","date":"x"}},7,{"arguments":[]}])";
  JsonValue calls = parse_json(calls_text);
  // All four passes run on the same list, so each one sees what the earlier ones left.
  trim_sibling_tails(calls, query, catalog, nullptr);
  drop_sibling_heads(calls, query);
  drop_title_dates(calls, query);
  cut_at_other_calls(calls, query, catalog, nullptr);
  EXPECT_LE(to_json_text(calls).size(), calls_text.size());  // only cuts
  // The same kind of members at the top level, without a list or a call around them. The value
  // ends in the room's words, but no pass may touch it.
  JsonValue not_list = parse_json(R"({"query":"a in the den","room":"den"})");
  trim_sibling_tails(not_list, "a in the den", catalog, nullptr);
  drop_sibling_heads(not_list, "a in the den");
  drop_title_dates(not_list, "a in the den");
  cut_at_other_calls(not_list, "a in the den", catalog, nullptr);
  EXPECT_EQ(to_json_text(not_list), R"({"query":"a in the den","room":"den"})");
}

}  // namespace
}  // namespace brisel
