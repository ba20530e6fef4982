// Grounding checks, argument drops and default restoration.

#include "grounding/grounding_checks.h"

#include <gtest/gtest.h>

#include "grounding/text_forms.h"
#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// One tool "t" whose "properties" are given as JSON text, with a required list.
ToolCatalog one_tool(const std::string& properties, const std::string& required = "[]") {
  // Both arguments are spliced in as raw JSON, so they must be valid JSON themselves: a required
  // list of ["origin"] yields ,"required":["origin"]}}], whose tail closes parameters, tool and
  // array. Leaving the list out gives [], which makes the declared properties optional.
  return build_catalog(R"([{"name":"t","parameters":{"type":"object","properties":)" + properties +
                       R"(,"required":)" + required + "}}]");
}

// A number must stand on its own in the text. "15minutes" does not ground 5, and neither half of a
// decimal counts, so 2.5 and 5.5 both refuse 5, while the bare final dot in "at5." does no harm.
// Values are compared, not spellings: 5 grounds 5.0, 2.5 grounds 2.50, "dozen" grounds 12 and
// "half" grounds 0.5. A comma followed by two digits does not join, so "1,00" refuses 100. A
// literal without digits, "-" or empty, passes because there is nothing to look for.
TEST(NumberIsGrounded, OccurrencesSeparatorsAndSpellings) {
  struct Case {
    const char* text;  // already squashed
    const char* literal;
    bool expected;
  } cases[] = {
      {"adozeneggs", "12", true},
      {"1,000steps", "1000", true},
      {"5minutes", "5.0", true},
      {"15minutes", "5", false},
      {"2.5km", "5", false},
      {"2.5km", "2.50", true},
      {"5.5km", "5", false},
      {"at5.", "5", true},
      {"halfanhour", "0.5", true},
      {"settimer", "7", false},
      {"setitto5below", "-5", true},  // squashing removed the '-'
      {"settemp", "-", true},
      {"x", "", true},
      {"10", "10", true},
      {"1,00", "100", false},
      {"1,2345", "12345", true},
      {"turnit25", "25", true},
  };
  for (const Case& c : cases) {
    // The rows have no names, so text and literal together identify one; the std::string is needed
    // because two char pointers cannot be added.
    SCOPED_TRACE(std::string(c.text) + " / " + c.literal);
    EXPECT_EQ(number_is_grounded(c.text, c.literal), c.expected);
  }
}

// The key matters only for a lone year: "in 2025" counts under "start" but not under "note", while
// a padded date or a clock time counts under "note" as well. The year must be exactly four digits,
// so 12025 and 199 fail even under date keys. An empty value is no date whatever the key.
TEST(IsDateLike, DatesTimesAndYears) {
  struct Case {
    const char* value;
    const char* key;
    bool expected;
  } cases[] = {
      {"2025-03-01", "note", true},
      {"2025-03-01T09:30", "note", true},
      {"2025-03-01 at 9", "note", true},
      {"9:30", "note", true},
      {"09:30pm", "note", true},
      {"in 2025", "start", true},
      {"in 2025", "note", false},
      {"12025", "due", false},
      {"1999", "date", true},
      {"199", "date", false},
      {"2025-3-1", "date", true},  // a year under a date key
      {"2025-3-1", "note", false},
      {"", "date", false},
  };
  for (const Case& c : cases) {
    // "in 2025" and "2025-3-1" appear twice with different keys and opposite results, so in a
    // failure the expected value tells which of the two rows it was.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_date_like(c.value, c.key), c.expected);
  }
}

// The check both edits and reports. Equal places are compared without regard to case and outer
// blanks, so "Paris" equals " paris". An optional origin is then erased and the result is false; a
// required one cannot be erased, so the arguments stay as they were and the result is true. Empty
// strings and numbers are not treated as equal places.
TEST(CheckOriginDestination, EqualPlaces) {
  struct Case {
    const char* name;
    const char* required;
    const char* arguments;
    bool report;
    const char* after;
  } cases[] = {
      {"optional origin removed", "[]", R"({"origin":"Paris","destination":" paris"})", false,
       R"({"destination":" paris"})"},
      {"required origin reports", R"(["origin"])", R"({"origin":"Paris","destination":"paris"})",
       true, R"({"origin":"Paris","destination":"paris"})"},
      {"different places", "[]", R"({"from":"Paris","to":"Lyon"})", false,
       R"({"from":"Paris","to":"Lyon"})"},
      {"empty origin", "[]", R"({"from":"","to":""})", false, R"({"from":"","to":""})"},
      {"not strings", "[]", R"({"from":1,"to":1})", false, R"({"from":1,"to":1})"},
  };
  const std::string props = R"({"origin":{"type":"string"},"destination":{"type":"string"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The required list is part of the catalog, so it is rebuilt per row; it alone separates the
    // first two outcomes.
    const ToolCatalog catalog = one_tool(props, c.required);
    JsonValue args = parse_json(c.arguments);
    // This call must come before the text comparison, since it may erase a member of args; the
    // next line checks that the surviving members kept their exact spelling.
    EXPECT_EQ(check_origin_destination(args, catalog, "t"), c.report);
    EXPECT_EQ(to_json_text(args), c.after);
  }
}

// A required enum value is reported when the request does not support it. Support is wider than an
// exact match: "light" supports "lights", and "turn on" supports "enabled". Required keys missing
// from the arguments are not reported, as the rows with a single member show. In the last row
// "fan" passes and the scan goes on to "kitchen", which fails.
TEST(CheckEnumeratedStrings, RequiredValuesMustBeSaid) {
  // "room", "room_type" and "optional" share one enum on purpose: the unsaid "bedroom" gives a
  // report under the first only, so the difference comes from the key and the required list, not
  // from the value.
  const ToolCatalog catalog =
      one_tool(R"({"room":{"type":"string","enum":["kitchen","bedroom"]},)"
               R"("room_type":{"type":"string","enum":["kitchen","bedroom"]},)"
               R"("device":{"type":"string","enum":["lights","fan"]},)"
               R"("heater":{"type":"string","enum":["enabled","disabled"]},)"
               R"("optional":{"type":"string","enum":["kitchen","bedroom"]}})",
               R"(["room","room_type","device","heater"])");
  struct Case {
    const char* name;
    const char* query;
    const char* arguments;
    bool report;
  } cases[] = {
      {"unsaid room", "turn on the light", R"({"room":"bedroom"})", true},
      {"said room", "turn on the bedroom light", R"({"room":"bedroom"})", false},
      {"classification key skipped", "turn on the light", R"({"room_type":"bedroom"})", false},
      {"prefix of a plural", "turn on the light", R"({"device":"lights"})", false},
      {"polarity synonym", "turn on the heater", R"({"heater":"enabled"})", false},
      {"optional not checked", "hello", R"({"optional":"bedroom"})", false},
      {"first failure decides", "the fan", R"({"device":"fan","room":"kitchen"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonValue args = parse_json(c.arguments);
    // The raw and the padded form must come from the same query, as the check receives both.
    EXPECT_EQ(check_enumerated_strings(args, c.query, padded_text(c.query), catalog, nullptr, "t"),
              c.report);
  }
}

// Being said is not enough for a place: "Monday" is reported although the request contains it, and
// "2" is reported as well. "Berlin, DE" passes on "berlin" alone. A bare "on" is reported under
// "target", but not under the key "action" or when the description itself mentions on and off.
// Unsaid free text under "note" is let through, and a value matching the declared default passes
// even under a place key.
TEST(CheckFreeStrings, ActionWordsAndPlaces) {
  struct Case {
    const char* name;
    const char* properties;
    const char* arguments;
    const char* grounding;
    bool report;
  } cases[] = {
      {"digits for a place", R"({"city":{"type":"string"}})", R"({"city":"2"})", "weather", true},
      {"weekday for a place", R"({"city":{"type":"string"}})", R"({"city":"Monday"})",
       "weather monday", true},
      {"said place", R"({"city":{"type":"string"}})", R"({"city":"Berlin, DE"})",
       "weather in berlin", false},
      {"unsaid place", R"({"city":{"type":"string"}})", R"({"city":"Berlin"})", "weather", true},
      {"action key skipped", R"({"action":{"type":"string"}})", R"({"action":"on"})", "x", false},
      {"action value", R"({"target":{"type":"string"}})", R"({"target":"on"})", "x", true},
      {"described action value", R"({"target":{"type":"string","description":"Either on or off"}})",
       R"({"target":"on"})", "x", false},
      {"free text without place key", R"({"note":{"type":"string"}})", R"({"note":"zzz"})", "x",
       false},
      {"echo of the default", R"({"city":{"type":"string","default":"Home-Town"}})",
       R"({"city":"home town"})", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string props = c.properties;
    // Takes the property name out of the JSON text. Offset 2 skips the brace and the opening
    // quote; for "city" the closing quote is at 6, so 6 - 2 = 4 characters are taken. The property
    // must therefore come first, with no blank before its quote.
    const std::string key = props.substr(2, props.find('"', 2) - 2);
    // Making the property required brings it within the reach of the check.
    const ToolCatalog catalog = one_tool(props, "[\"" + key + "\"]");
    const JsonValue args = parse_json(c.arguments);
    EXPECT_EQ(check_free_strings(args, squash(c.grounding), catalog, nullptr, "t"), c.report);
  }
}

// The request only has to contain a number, as digits or as a word like "five", for a required
// number to pass. The last row omits the required "minutes" and still gives no report, so absence
// is not this check's concern.
TEST(CheckRequiredNumbers, NeedsSomeNumberInTheRequest) {
  // Both properties are required, so the default on "level" is the only thing that can exempt it
  // when the request has no number.
  const ToolCatalog catalog =
      one_tool(R"({"minutes":{"type":"integer"},"level":{"type":"integer","default":3}})",
               R"(["minutes","level"])");
  struct Case {
    const char* query;
    const char* arguments;
    bool report;
  } cases[] = {
      {"set a timer", R"({"minutes":10})", true},
      {"set a timer for five minutes", R"({"minutes":5})", false},
      {"set a 10 minute timer", R"({"minutes":10})", false},
      {"set a timer", R"({"level":3})", false},  // a default exempts it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const JsonValue args = parse_json(c.arguments);
    EXPECT_EQ(check_required_numbers(args, squash(c.query), c.query, catalog, nullptr, "t"),
              c.report);
  }
}

// Only unsupported optional values go. The short note "ok", the date and the identifier survive
// although the request never mentions them, and "Oat-Milk" matches "oat milk" because case and
// punctuation are ignored. The row with "bread" and 3 loses both members, so the pass must keep
// going after its first erasure.
TEST(DropUngroundedOptionals, KeepsWhatTheUserSaid) {
  // No required list is passed, so all six properties are optional and open to removal.
  const ToolCatalog catalog = one_tool(
      R"({"count":{"type":"integer"},"note":{"type":"string"},"start_date":{"type":"string"},)"
      R"("item":{"type":"string"},"list_id":{"type":"string"},"offset":{"type":"number"}})");
  struct Case {
    const char* name;
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"unsaid count", "add milk to the list", R"({"count":3})", "{}"},
      {"number word spoken", "add three milks", R"({"count":3})", R"({"count":3})"},
      {"short note", "add milk", R"({"note":"ok"})", R"({"note":"ok"})"},
      {"date kept", "add milk", R"({"start_date":"2025-03-01"})", R"({"start_date":"2025-03-01"})"},
      {"identifier kept", "add milk", R"({"list_id":"groceries"})", R"({"list_id":"groceries"})"},
      {"said item", "add oat milk", R"({"item":"Oat-Milk"})", R"({"item":"Oat-Milk"})"},
      {"unsaid item", "add milk", R"({"item":"bread","count":3})", "{}"},
      {"negative number said", "move it by -4", R"({"offset":-4})", R"({"offset":-4})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue args = parse_json(c.arguments);
    drop_ungrounded_optionals(args, c.query, squash(c.query), catalog, nullptr, "t");
    EXPECT_EQ(to_json_text(args), c.expected);
  }
}

// An echo is a value that repeats the tool's name: "alarm" for set_alarm gives way to the default
// "Wake up", yet stays as written when the default is "Alarm", since the two are already equal
// after squashing. An unsaid required 9 becomes the default 5, but never the text "auto", which
// would put a string into an integer. An optional value equal to its default is removed unless the
// request says it.
TEST(RestoreDefaults, EchoesGoBackToTheDeclaredDefault) {
  struct Case {
    const char* name;
    const char* properties;
    const char* required;
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"echo equal to default after squash", R"({"label":{"type":"string","default":"Alarm"}})",
       "[]", "set an alarm", R"({"label":"alarm"})", R"({"label":"alarm"})"},
      {"echo of the tool name", R"({"label":{"type":"string","default":"Wake up"}})", "[]",
       "set an alarm", R"({"label":"alarm"})", R"({"label":"Wake up"})"},
      {"numeric default for an unsaid number", R"({"level":{"type":"integer","default":5}})",
       R"(["level"])", "set the alarm", R"({"level":9})", R"({"level":5})"},
      {"text default never enters a number", R"({"level":{"type":"integer","default":"auto"}})",
       R"(["level"])", "set the alarm", R"({"level":9})", R"({"level":9})"},
      {"said number stays", R"({"level":{"type":"integer","default":5}})", R"(["level"])",
       "set the alarm to 9", R"({"level":9})", R"({"level":9})"},
      {"unsaid optional default dropped", R"({"snooze":{"type":"integer","default":10}})", "[]",
       "set the alarm", R"({"snooze":10})", "{}"},
      {"said optional default kept", R"({"snooze":{"type":"integer","default":10}})", "[]",
       "snooze 10 minutes", R"({"snooze":10})", R"({"snooze":10})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool name is itself an input here, so one_tool, which always names its tool "t", cannot
    // be used. The same name must be passed to restore_defaults below.
    const ToolCatalog catalog = build_catalog(
        std::string(R"([{"name":"set_alarm","parameters":{"type":"object","properties":)") +
        c.properties + R"(,"required":)" + c.required + "}}]");
    JsonValue args = parse_json(c.arguments);
    restore_defaults(args, c.query, squash(c.query), catalog, nullptr, "set_alarm");
    EXPECT_EQ(to_json_text(args), c.expected);
  }
}

}  // namespace
}  // namespace brisel
