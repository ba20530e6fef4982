// Whole-answer checks: exclusions, negated actions, reported speech and the plain negation
// test of a request.

#include "grounding/exclusions.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

struct CheckCase {
  const char* name;
  const char* query;
  const char* calls;
  const char* expected;  // calls afterwards
  // The check's return value: true when it would have removed every call, in which case the calls
  // stay as they were and the caller has to decide.
  bool report;
};

// Exclusions and negations share one signature, so one runner serves both. It returns void because
// GoogleTest's fatal assertions need that.
void run_cases(std::span<const CheckCase> cases, bool (*check)(JsonValue&, std::string_view)) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue calls = parse_json(c.calls);
    // A typing error in a case's JSON would otherwise look like a check that changed nothing.
    ASSERT_NE(calls.kind, JsonKind::Invalid);
    // Must run before the text is compared, because the check edits `calls` in place.
    EXPECT_EQ(check(calls, c.query), c.report);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

TEST(ClauseEnd, FirstMarker) {
  // The result is where the marker starts, counted from the beginning of the text and not from
  // `from`. For a word marker that includes the space before it: "lights off" is 10 bytes, so "
  // and" gives 10, and a search from 11 has already passed that space. A start beyond the end
  // finds nothing.
  const struct {
    const char* text;
    size_t from;
    std::optional<size_t> expected;
  } cases[] = {
      {"open the garage, open the gate", 0, 15},
      {"lights off and fan on", 0, 10},
      {"lights off and fan on", 11, std::nullopt},
      {"heat it instead", 0, 7},
      {"brandon", 0, std::nullopt},  // "and" inside a word is no marker
      {"stop. now", 5, std::nullopt},
      {"stop. now", 4, 4},
      {"x", 5, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clause_end(c.text, c.from), c.expected);
  }
}

TEST(ApplyExclusions, Examples) {
  // The excluded text runs from the phrase to the end of its clause, so in "except the kitchen,
  // and the porch too" the porch call stays. A value matches when it lies inside that text or
  // holds it: for "kitchen lights" both "Kitchen" and "kitchen lights main" go. Very short and
  // long values take no part, which keeps a chance overlap from deleting a call.
  const CheckCase cases[] = {
      {"one of three rooms excluded", "turn off all the lights except the kitchen",
       R"([{"name":"off","arguments":{"room":"kitchen"}},{"name":"off","arguments":{"room":"hall"}},{"name":"off","arguments":{"room":"porch"}}])",
       R"([{"name":"off","arguments":{"room":"hall"}},{"name":"off","arguments":{"room":"porch"}}])",
       false},
      {"every call excluded: report, keep", "skip the gym",
       R"([{"name":"log_visit","arguments":{"location":"gym"}}])",
       R"([{"name":"log_visit","arguments":{"location":"gym"}}])", true},
      {"no look past a clause marker", "all rooms except the kitchen, and the porch too",
       R"([{"name":"on","arguments":{"room":"kitchen"}},{"name":"on","arguments":{"room":"porch"}}])",
       R"([{"name":"on","arguments":{"room":"porch"}}])", false},
      {"value inside the phrase and phrase inside the value",
       "play everywhere but not kitchen lights",
       R"([{"name":"p","arguments":{"zone":"Kitchen"}},{"name":"p","arguments":{"zone":"kitchen lights main"}},{"name":"p","arguments":{"zone":"den"}}])",
       R"([{"name":"p","arguments":{"zone":"den"}}])", false},
      {"long values are not compared", "clean everything except the kitchen",
       R"([{"name":"c","arguments":{"area":"the big kitchen by the door"}},{"name":"c","arguments":{"area":"hall"}}])",
       R"([{"name":"c","arguments":{"area":"the big kitchen by the door"}},{"name":"c","arguments":{"area":"hall"}}])",
       false},
      {"two-byte values are not compared", "every screen except tv",
       R"([{"name":"s","arguments":{"device":"TV"}},{"name":"s","arguments":{"device":"monitor"}}])",
       R"([{"name":"s","arguments":{"device":"TV"}},{"name":"s","arguments":{"device":"monitor"}}])",
       false},
      {"phrase must stand as words", "unskipped kitchen tasks",
       R"([{"name":"t","arguments":{"room":"kitchen"}},{"name":"t","arguments":{"room":"hall"}}])",
       R"([{"name":"t","arguments":{"room":"kitchen"}},{"name":"t","arguments":{"room":"hall"}}])",
       false},
      {"punctuation alone excludes nothing", "turn everything off except :",
       R"([{"name":"off","arguments":{"room":"kitchen"}},{"name":"off","arguments":{"room":"hall"}}])",
       R"([{"name":"off","arguments":{"room":"kitchen"}},{"name":"off","arguments":{"room":"hall"}}])",
       false},
      {"odd elements stay and are never excluded", "everything except the kitchen",
       R"(["kitchen",{"name":"a","arguments":"kitchen"},{"name":"b","arguments":{"room":"kitchen"}}])",
       R"(["kitchen",{"name":"a","arguments":"kitchen"}])", false},
      {"no exclusion phrase", "turn off the kitchen lights",
       R"([{"name":"off","arguments":{"room":"kitchen"}}])",
       R"([{"name":"off","arguments":{"room":"kitchen"}}])", false},
  };
  run_cases(cases, apply_exclusions);
}

TEST(ApplyNegations, Examples) {
  // A call is negated when a word of its name comes soon after the negation. If more text follows
  // the clause, its argument values decide: "15 minutes" removes the timer with 15 and keeps the
  // one with 10. Without values the name alone counts, so both fan and light are hit and the
  // result is a report. If nothing follows the clause, the door is removed although "back" is not
  // in the request.
  const CheckCase cases[] = {
      {"only call negated: report, keep", "don't turn on the heater",
       R"([{"name":"turn_on_heater","arguments":{}}])",
       R"([{"name":"turn_on_heater","arguments":{}}])", true},
      {"idiom after the negation", "don't hesitate to turn on the heater",
       R"([{"name":"turn_on_heater","arguments":{}}])",
       R"([{"name":"turn_on_heater","arguments":{}}])", false},
      {"idiom: don't forget", "don't forget to lock the door",
       R"([{"name":"lock_door","arguments":{}}])", R"([{"name":"lock_door","arguments":{}}])",
       false},
      {"negated clause keeps the other call", "don't open the garage, open the gate",
       R"([{"name":"open_garage","arguments":{"door":"garage"}},{"name":"open_gate","arguments":{"door":"gate"}}])",
       R"([{"name":"open_gate","arguments":{"door":"gate"}}])", false},
      {"number values count", "don't set a timer for 15 minutes, set one for 10",
       R"([{"name":"set_timer","arguments":{"minutes":15}},{"name":"set_timer","arguments":{"minutes":10}}])",
       R"([{"name":"set_timer","arguments":{"minutes":10}}])", false},
      {"third word after the negation", "I dont want the lights on",
       R"([{"name":"turn_on_lights","arguments":{}}])",
       R"([{"name":"turn_on_lights","arguments":{}}])", true},
      {"fourth word is too far", "never ever in my life unlock the door",
       R"([{"name":"unlock_door","arguments":{}}])", R"([{"name":"unlock_door","arguments":{}}])",
       false},
      {"no values to tell the clauses apart", "don't turn on the fan, turn on the light",
       R"([{"name":"turn_on_fan","arguments":{}},{"name":"turn_on_light","arguments":{}}])",
       R"([{"name":"turn_on_fan","arguments":{}},{"name":"turn_on_light","arguments":{}}])", true},
      {"clause end with nothing after it", "do not unlock the door.",
       R"([{"name":"unlock_door","arguments":{"door":"back"}},{"name":"play_music","arguments":{}}])",
       R"([{"name":"play_music","arguments":{}}])", false},
      {"odd elements are never negated", "don't turn on the heater",
       R"([7,{"arguments":{}},{"name":"turn_on_heater"}])", R"([7,{"arguments":{}}])", false},
      {"no negation", "turn on the heater", R"([{"name":"turn_on_heater","arguments":{}}])",
       R"([{"name":"turn_on_heater","arguments":{}}])", false},
  };
  run_cases(cases, apply_negations);
}

TEST(HasReportedSpeech, Examples) {
  // A quotation counts only when it opens after a speech verb and near it, so "'hello' she
  // answered" is not one. In the long pair the quotation mark is byte 41 after "said" with the
  // space and byte 40 without it, one on each side of the limit. An apostrophe between letters, as
  // in "she'll", opens nothing.
  const struct {
    const char* query;
    bool expected;
  } cases[] = {
      {"she texted me \xE2\x80\x9Cwe're out of milk\xE2\x80\x9D", true},
      {"she texted me about milk", false},
      {"my boss texted 'cancel the meeting'", true},
      {"he said \"stop the music\"", true},
      {"Tom TOLD ME \xE2\x80\x98lock up\xE2\x80\x99", true},
      {"Ann said she'll call back", false},  // a contraction is no quote
      {"he wrote to say it's fine", false},
      {"she said that we should probably think about it \"later\"", false},  // 41st byte
      {"she said that we should probably think about it\"later\"", true},    // 40th byte
      {"she said \xE2\x80", false},                                          // a cut quotation mark
      {"he said: 'go'", true},
      {"'hello' she answered", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(has_reported_speech(c.query), c.expected);
  }
}

TEST(QueryIsNegated, Examples) {
  // An idiom such as "don't worry" cancels only its own negation, and the scan goes on to find
  // "never open". Extra spaces do not hide an idiom. Negations must be whole words, which rules
  // out "dontcha" and "nevermind", and one at the very end, with no word after it, still counts.
  const struct {
    const char* query;
    bool expected;
  } cases[] = {
      {"don't forget to lock the door", false},
      {"don't turn on the heater", true},
      {"DO NOT open the window", true},
      {"dontcha love this song", false},
      {"dont turn it on", true},
      {"do not   disturb", false},
      {"never mind, play jazz", false},
      {"don't worry, and never open the door", true},
      {"I no longer need the alarm", true},
      {"why don't", true},
      {"you mustn't forget", false},
      {"nevermind", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_is_negated(c.query), c.expected);
  }
}

TEST(WholeAnswerChecks, BadInput) {
  // 9091 copies of 11 bytes. Work that grew with the square of the matches, such as finding the
  // clause end again for each of them, would show here as a very slow test.
  std::string negations;
  while (negations.size() < 100000) negations += "don't turn ";
  // Ends the clause and leaves text behind it, so the argument values have to be compared with the
  // clause.
  negations += ", then the rest";
  std::string exclusions;
  while (exclusions.size() < 100000) exclusions += "skip the ";
  // Each apostrophe is part of a contraction, so none ends the search early and the whole text has
  // to be scanned.
  std::string said;
  while (said.size() < 100000) said += "said she'll ";
  // Cut multi-byte sequences next to the words being searched for. The space after most escapes
  // also matters to C++: a hex digit there would be read as part of the escape.
  const std::string invalid = "\xFF\xC3 don't\xE2\x80 turn \xE2 except\xC2 'x";

  const char* calls_text =
      R"([{"name":"turn_on","arguments":{"room":"hall"}},{"name":"play","arguments":{"room":"den"}}])";
  for (const std::string& query : {negations, exclusions, said, invalid}) {
    // Parsed again for each query, since the checks may have removed calls for the previous one.
    JsonValue calls = parse_json(calls_text);
    apply_exclusions(calls, query);
    apply_negations(calls, query);
    has_reported_speech(query);
    query_is_negated(query);
    // Which calls remain is not the point here; the checks must return and leave a list behind.
    EXPECT_EQ(calls.kind, JsonKind::Array);
  }
  {
    // Thousands of negated "turn"s share one clause that does not hold "hall".
    JsonValue calls = parse_json(calls_text);
    // The name turn_on fits each negation, but its value "hall" is not in the clause, so the call
    // stays and nothing is reported.
    EXPECT_FALSE(apply_negations(calls, negations));
    EXPECT_EQ(to_json_text(calls), calls_text);
  }
  EXPECT_FALSE(has_reported_speech(said));
  EXPECT_TRUE(query_is_negated(negations));

  // The calls must be a list; a single call object is neither searched nor reported, although its
  // name fits both requests.
  JsonValue not_array = parse_json(R"({"name":"turn_on","arguments":{}})");
  EXPECT_FALSE(apply_exclusions(not_array, "skip turn_on"));
  EXPECT_FALSE(apply_negations(not_array, "don't turn on"));
  // With no calls at all "every call was removed" would hold trivially, so the empty list needs
  // its own answer: nothing to report.
  JsonValue empty = parse_json("[]");
  EXPECT_FALSE(apply_exclusions(empty, "skip the kitchen"));
  EXPECT_FALSE(apply_negations(empty, "don't turn on"));
}

}  // namespace
}  // namespace brisel
