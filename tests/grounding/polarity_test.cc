// Polarity groups, action verbs, enumeration choice and "by N" amounts.

#include "grounding/polarity.h"

#include <gtest/gtest.h>

#include "grounding/text_forms.h"
#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// The tools come in opposite pairs, so a repair can find its sibling by name. No parameters are
// declared, as only the names matter here.
constexpr const char* kHeaterTools =
    R"([{"name":"enable_heater"},{"name":"disable_heater"},{"name":"turn_on_heater"},)"
    R"({"name":"turn_off_heater"},{"name":"lock_door"},{"name":"unlock_door"}])";

// The result is 1 or 2 for the side that was said, and 0 if neither or both were. A negation
// shortly before a phrase cancels it, so "don't enable" gives 0, while a "never" further back has
// no effect. "unlock" contains "lock", which makes both sides said.
TEST(Says, NegationWindowAndSubstrings) {
  // The rows pick groups by index, so they depend on the order of this list: 0 holds the lock
  // phrases and 1 the on and off ones. Reordering the groups means renumbering the rows.
  const auto groups = polarity_groups();
  struct Case {
    const char* name;
    const char* query;
    size_t group;
    int side;  // said_side
  } cases[] = {
      {"plain off", "switch off the heater", 1, 2},
      {"negated enable", "Please don't enable the heater", 1, 0},
      {"negation more than 12 bytes before", "never, under any circumstance... ok enable it", 1, 1},
      {"lock inside unlock says both", "unlock the front door", 0, 0},
      {"lock alone", "lock the door", 0, 1},
      {"phrase at the very end", "turn it on", 1, 1},
      {"punctuation is a space", "Turn-on the fan!", 1, 1},
      {"no phrase", "what time is it", 1, 0},
      {"phrases match inside words", "setup the router", 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The phrases are matched against padded text, which is why "Turn-on" matches like "turn on"
    // and a phrase in last position is still found.
    EXPECT_EQ(said_side(groups[c.group], padded_text(c.query)), c.side);
  }
}

// Names split at underscores and before capitals, then lose glue words and tokens under three
// letters. That is why "on" vanishes from "turn_on_light" but "off" survives in "turn_off_light".
// In "HTTPRequest2x" the first four capitals become single letters and are dropped, leaving
// "request2x".
TEST(NameTokens, SplitsCaseAndDropsShortOrGlueTokens) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
  } cases[] = {
      {"turn_on_light", {"turn", "light"}},
      {"setLightOff", {"light", "off"}},
      {"turn_off_light", {"turn", "off", "light"}},
      {"getWeatherForTheCity", {"weather", "city"}},
      {"HTTPRequest2x", {"request2x"}},  // every capital after a letter splits
      {"", {}},
      {"with_and_for", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_tokens(c.name), c.tokens);
  }
}

// The tool changes only when the query says one side, the current name carries the other as a
// token, and the catalog holds the counterpart. "enable_heater" thus becomes "disable_heater", but
// "enable_lamp" stays because no "disable_lamp" is declared.
TEST(RepairToolName, FollowsTheSaidSide) {
  const ToolCatalog catalog = build_catalog(kHeaterTools);
  struct Case {
    const char* query;
    const char* current;
    const char* expected;
  } cases[] = {
      {"switch off the heater", "enable_heater", "disable_heater"},
      {"switch off the heater", "turn_on_heater", "turn_on_heater"},  // "on" is not a token
      {"Please don't enable the heater", "disable_heater", "disable_heater"},
      {"lock the door", "unlock_door", "lock_door"},
      {"unlock the front door", "lock_door", "lock_door"},      // both sides said
      {"switch off the heater", "enable_lamp", "enable_lamp"},  // no sibling tool
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + std::string(" / ") + c.current);
    EXPECT_EQ(repair_tool_name(padded_text(c.query), catalog, c.current), c.expected);
  }
}

// Each kind of value is handled in its own way. A boolean becomes true when the on side is said,
// unless its key names the off side, where the meaning would flip. A listed value is matched
// without regard to case but written as declared, so "off" becomes "ON". A value on neither side,
// like "auto", is not touched.
TEST(RepairPolarityArguments, BooleansEnumerationsAndActionVerbs) {
  const ToolCatalog catalog =
      build_catalog(R"([{"name":"fan","parameters":{"type":"object","properties":{)"
                    R"("power":{"type":"boolean"},"power_off":{"type":"boolean"},)"
                    R"("state":{"type":"string","enum":["ON","OFF"]},)"
                    R"("mode":{"type":"string","enum":["Start","Stop","Pause","Resume"]},)"
                    R"("level":{"type":"string","enum":["low","high"]}}}}])");
  struct Case {
    const char* name;
    // Action verbs need a single clear winner: "keep going" selects "Resume", while "stop and then
    // start" names two and leaves "Pause".
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"boolean under a power key", "switch on the fan", R"({"power":false})", R"({"power":true})"},
      {"key naming off is left", "switch on the fan", R"({"power_off":false})",
       R"({"power_off":false})"},
      {"enumeration takes the said side", "turn on the fan", R"({"state":"off"})",
       R"({"state":"ON"})"},
      {"nothing said", "hello fan", R"({"state":"off","power":false})",
       R"({"state":"off","power":false})"},
      {"action verb resume", "keep going with the vacuum", R"({"mode":"Start"})",
       R"({"mode":"Resume"})"},
      {"two verbs said", "stop and then start", R"({"mode":"Pause"})", R"({"mode":"Pause"})"},
      {"level group", "make it louder", R"({"level":"low"})", R"({"level":"high"})"},
      {"non-polar value stays", "turn on the fan", R"({"state":"auto"})", R"({"state":"auto"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue args = parse_json(c.arguments);
    repair_polarity_arguments(args, padded_text(c.query), catalog, nullptr, "fan");
    EXPECT_EQ(to_json_text(args), c.expected);
  }
}

// A switch needs exactly one other listed value in the query and no mention of the current one.
// "fast" is not even listed, yet it stays because the user said it. Two-letter values and values
// made of digits do not count as mentions.
TEST(ChooseEnumByMention, OneLongMentionWins) {
  const ToolCatalog catalog =
      build_catalog(R"([{"name":"vac","parameters":{"type":"object","properties":{)"
                    R"("mode":{"type":"string","enum":["Eco","Turbo","Quiet"]},)"
                    R"("size":{"type":"string","enum":["xl","s"]},)"
                    R"("speed":{"type":"string","enum":["100","200"]}}}}])");
  struct Case {
    const char* name;
    // Word endings count for longer values only: "quieting" mentions "Quiet", but "ecos" does not
    // mention "Eco". They also protect the current value, as "quieted" does for "Quiet".
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"mentioned value", "run it on turbo please", R"({"mode":"Eco"})", R"({"mode":"Turbo"})"},
      {"two mentioned", "eco or turbo", R"({"mode":"Eco"})", R"({"mode":"Eco"})"},
      {"current value said", "fast turbo", R"({"mode":"fast"})", R"({"mode":"fast"})"},
      {"other two mentioned", "turbo then quiet", R"({"mode":"Eco"})", R"({"mode":"Eco"})"},
      {"short values ignored", "make it xl", R"({"size":"s"})", R"({"size":"s"})"},
      {"digit values ignored", "speed 200", R"({"speed":"100"})", R"({"speed":"100"})"},
      {"said with an ending", "quieting down now", R"({"mode":"Eco"})", R"({"mode":"Quiet"})"},
      {"ending on the current value", "turbo or quieted", R"({"mode":"Quiet"})", R"({"mode":"Quiet"})"},
      {"no ending on short values", "ecos", R"({"mode":"Turbo"})", R"({"mode":"Turbo"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue args = parse_json(c.arguments);
    choose_enum_by_mention(args, padded_text(c.query), catalog, nullptr, "vac");
    EXPECT_EQ(to_json_text(args), c.expected);
  }
}

// The amount is the first word after a "by" that consists of digits once a trailing "%" is
// trimmed; a "by" without one is passed over, as in "by far, raise by 3". It is added only if the
// parameter is absent, so an existing 2 is not overwritten by 5.
TEST(AddByAmount, AppendsTheOnlyNumericParameter) {
  const char* one_number = R"([{"name":"raise","parameters":{"type":"object","properties":{)"
                           R"("amount":{"type":"integer"},"unit":{"type":"string"}}}}])";
  // An integer and a number parameter both count as numeric, so here the amount has two possible
  // targets and is not added.
  const char* two_numbers = R"([{"name":"raise","parameters":{"type":"object","properties":{)"
                            R"("amount":{"type":"integer"},"step":{"type":"number"}}}}])";
  struct Case {
    const char* name;
    const char* tools;
    const char* query;
    // "007" has to be written as 7, because JSON allows no leading zeros, and "000" must still
    // leave one digit.
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"percent trimmed", one_number, "raise it by 5%", "{}", R"({"amount":5})"},
      {"decimal is not all digits", one_number, "raise it by 5.5", "{}", "{}"},
      {"leading zeros make no invalid number", one_number, "raise it by 007", "{}",
       R"({"amount":7})"},
      {"all zeros", one_number, "raise it by 000", "{}", R"({"amount":0})"},
      {"present member", one_number, "raise it by 5", R"({"amount":2})", R"({"amount":2})"},
      {"two numeric parameters", two_numbers, "raise it by 5", "{}", "{}"},
      {"first by without digits skipped", one_number, "by far, raise by 3", "{}",
       R"({"amount":3})"},
      {"by as the first word", one_number, "by 3", "{}", R"({"amount":3})"},
      {"no by", one_number, "raise 3", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolCatalog catalog = build_catalog(c.tools);
    JsonValue args = parse_json(c.arguments);
    // This pass gets the raw query, not the padded text used by the others, since punctuation
    // matters: "5.5" must be seen as one word to be refused.
    add_by_amount(args, c.query, catalog, nullptr, "raise");
    EXPECT_EQ(to_json_text(args), c.expected);
  }
}

}  // namespace
}  // namespace brisel
