// The repair frame: pass order, flags, de-duplication, re-serialisation, declared names, and
// behaviour on hostile input.

#include "grounding/repair_calls.h"

#include <gtest/gtest.h>

#include "conversation/tool_declarations.h"
#include "grounding/repair_setup.h"
#include "json/json_parser.h"

namespace brisel {
namespace {

// A conversation as the driver would hand it over: normalized tools, context text with its
// date line, grounding text = grounding base + "\n" + query.
struct Conversation : RepairSetup {
  using RepairSetup::RepairSetup;
  // The repaired text is the return value and doubts come back through flags, so a test has to
  // check both. The method is const, so one conversation can serve several repairs, as the heating
  // test does with 68 and then 31.
  std::string repair(std::string_view calls, RepairFlags& flags) const {
    return repair_calls(calls, context(), flags);
  }
};

// Only room and power are required. That matters because an unsaid optional value may be dropped,
// while an unsaid required one stays and raises doubt. The brightness type is number, which is why
// a 3 comes out as 3.0. The two door tools differ only in polarity, so a call can be moved from
// one to the other with its arguments intact.
constexpr const char* kHomeTools = R"([
 {"name":"set_light","description":"Switch a light","parameters":{"type":"object","properties":{
   "room":{"type":"string"},"power":{"type":"boolean"},"email":{"type":"string"},
   "brightness":{"type":"number"}},"required":["room","power"]}},
 {"name":"lock_door","parameters":{"type":"object","properties":{"door":{"type":"string"}}}},
 {"name":"unlock_door","parameters":{"type":"object","properties":{"door":{"type":"string"}}}}
])";

TEST(RepairCalls, TextThatIsNotACallListComesBackUnchanged) {
  const Conversation conv(kHomeTools, "", "turn on the light");
  // The first two texts are valid but empty arrays and must keep their inner whitespace, so the
  // frame has to return its input before it serialises anything. The rest are an object, a string,
  // a cut array, empty text and a cut literal.
  for (const char* text : {"[ ]", "[\n]", "{\"name\":\"x\"}", "\"str\"", "[1,", "", "nul"}) {
    SCOPED_TRACE(text);
    // Fresh flags for each text, so a doubt raised by one cannot show up in the check of the next.
    RepairFlags flags;
    EXPECT_EQ(conv.repair(text, flags), text);
    EXPECT_FALSE(flags.calls_doubtful);
  }
}

// Each row gets its own conversation with an empty context, so the query is the only evidence a
// value can rest on.
TEST(RepairCalls, FrameRules) {
  struct Case {
    const char* name;
    const char* query;
    // The first row has spaces after the brackets and between members that the expected text
    // lacks, which proves that the output is written anew even when no value changes.
    const char* calls;
    // Compared as exact text, so member order counts. When two calls differ only in key order the
    // first one survives with its own order, while the hall call, which is distinct, keeps power
    // before room. Elements that are not objects, such as 7 and "s", pass through in place.
    const char* expected;
    // True only for the garage row: room is required, so the unsaid value is kept and marked
    // instead of removed. An empty required room raises no doubt, and neither does an optional
    // email that was removed.
    bool doubtful;
  } cases[] = {
      {"re-serialised even when unchanged", "turn on the kitchen light",
       R"([ {"name":"set_light", "arguments":{"room":"kitchen","power":true}} ])",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true}}])", false},
      {"identical calls collapse", "turn on the kitchen light",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true}},)"
       R"({"name":"set_light","arguments":{"room":"kitchen","power":true}}])",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true}}])", false},
      {"other key order is the same call", "turn on the kitchen light",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true}},)"
       R"({"arguments":{"power":true,"room":"kitchen"},"name":"set_light"}])",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true}}])", false},
      {"other values are another call", "turn on the kitchen and hall lights",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true}},)"
       R"({"name":"set_light","arguments":{"power":true,"room":"hall"}}])",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true}},)"
       R"({"name":"set_light","arguments":{"power":true,"room":"hall"}}])",
       false},
      {"optional mail without @ removed", "turn on the kitchen light",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true,"email":"kitchen"}}])",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true}}])", false},
      {"empty required kept, polarity fixed", "turn on the light",
       R"([{"name":"set_light","arguments":{"room":"","power":false}}])",
       R"([{"name":"set_light","arguments":{"room":"","power":true}}])", false},
      {"unsaid required place", "turn on the light",
       R"([{"name":"set_light","arguments":{"room":"garage","power":true}}])",
       R"([{"name":"set_light","arguments":{"room":"garage","power":true}}])", true},
      {"arguments not an object still deduplicated", "hello",
       R"([{"name":"x","arguments":[1]},{"name":"x","arguments":[1]},7,"s"])",
       R"([{"name":"x","arguments":[1]},7,"s"])", false},
      {"tool name follows the query", "lock the back door",
       R"([{"name":"unlock_door","arguments":{"door":"back"}}])",
       R"([{"name":"lock_door","arguments":{"door":"back"}}])", false},
      {"numbers keep their literal", "set brightness 3 in the kitchen",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true,"brightness":3}}])",
       R"([{"name":"set_light","arguments":{"room":"kitchen","power":true,"brightness":3.0}}])",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversation conv(kHomeTools, "", c.query);
    RepairFlags flags;
    EXPECT_EQ(conv.repair(c.calls, flags), c.expected);
    EXPECT_EQ(flags.calls_doubtful, c.doubtful);
    // No row has a column for this flag, because none of these repairs may set it. The reported
    // speech row further down is the one that does.
    EXPECT_FALSE(flags.calls_contradicted);
  }
}

// Compare the garage row above: moon is just as unsaid and just as required, yet with no words to
// check against it raises no doubt. The optional brightness 2 is unsaid too, but it stays and is
// only rewritten as 2.0.
TEST(RepairCalls, BlankQueryTurnsGroundingOff) {
  // Name polarity and the grounding checks stay off; argument polarity and formatting run.
  const Conversation conv(kHomeTools, "", " \n\t ");
  RepairFlags flags;
  EXPECT_EQ(conv.repair(
                R"([{"name":"unlock_door","arguments":{"door":"zzz"}},)"
                R"({"name":"set_light","arguments":{"room":"moon","power":true,"brightness":2}}])",
                flags),
            R"([{"name":"unlock_door","arguments":{"door":"zzz"}},)"
            R"({"name":"set_light","arguments":{"room":"moon","power":true,"brightness":2.0}}])");
  EXPECT_FALSE(flags.calls_doubtful);
}

TEST(RepairCalls, SeveralPassesMeetInOneRequest) {
  // Names and keys are declared in camel case or with capitals, while the calls below use
  // enable_heater, room and start_date. The repair works on these normalized forms throughout.
  // Since disableHeater does not require targetC, the renamed call needs no temperature.
  constexpr const char* kTools = R"([
   {"name":"enableHeater","parameters":{"type":"object","properties":{
     "Room":{"type":"string"},"startDate":{"type":"string"},"targetC":{"type":"number",
     "description":"temperature in celsius"}},"required":["Room","targetC"]}},
   {"name":"disableHeater","parameters":{"type":"object","properties":{
     "Room":{"type":"string"},"startDate":{"type":"string"}},"required":["Room"]}}])";
  // The context date is what gives "tomorrow" a value: 2025-03-12 plus one day is 2025-03-13,
  // which replaces the 2024-01-01 of the call.
  const Conversation conv(kTools, R"({"date":"2025-03-12T09:00:00Z","locale":"en-US"})",
                          "Switch off the heater in the Guest Room tomorrow");
  RepairFlags flags;
  const std::string out = conv.repair(
      R"([{"name":"enable_heater","arguments":{"room":"guest room","start_date":"2024-01-01"}}])",
      flags);
  // Three repairs land in one call: "Switch off" turns enable_heater into disable_heater, the room
  // takes the casing of the query, and the relative date is resolved. None of them counts as a
  // doubt.
  EXPECT_EQ(
      out,
      R"([{"name":"disable_heater","arguments":{"room":"Guest Room","start_date":"2025-03-13"}}])");
  EXPECT_FALSE(flags.calls_doubtful);
  // Restoring is a separate step that runs on the repaired text, which still has the normalized
  // names. It needs the tool entries of the same conversation to find the declared spelling, and
  // it leaves values alone.
  EXPECT_EQ(
      restore_declared_names(out, conv.tools.entries),
      R"([{"name":"disableHeater","arguments":{"Room":"Guest Room","startDate":"2025-03-13"}}])");

  // The description of targetC gives its unit and the query gives the user's, so 68 F becomes (68
  // - 32) * 5 / 9 = 20, written 20.0 because the type is number.
  const Conversation fahrenheit(kTools, "", "heat the den to 68 F");
  // Reuses the flags object of the first repair. Only the text is checked from here on, so
  // whatever the flags hold after this call has no effect on the test.
  const std::string converted = fahrenheit.repair(
      R"([{"name":"enable_heater","arguments":{"room":"den","target_c":68}}])", flags);
  EXPECT_EQ(converted, R"([{"name":"enable_heater","arguments":{"room":"den","target_c":20.0}}])");
}

// A temperature converted from the user's unit was said, even though its new literal was not:
// an optional one must survive the drop of ungrounded optional numbers.
TEST(RepairCalls, ConvertedOptionalTemperatureIsKept) {
  // Here target_c is not in the required list, unlike targetC of enableHeater above. That makes it
  // open to removal, so this schema can tell a converted number from an invented one.
  constexpr const char* kTools = R"([
   {"name":"set_heating","parameters":{"type":"object","properties":{
     "room":{"type":"string"},"target_c":{"type":"number","description":"temperature in celsius"}},
     "required":["room"]}}])";
  const Conversation conv(kTools, "", "heat the den to 68 F");
  RepairFlags flags;
  EXPECT_EQ(
      conv.repair(R"([{"name":"set_heating","arguments":{"room":"den","target_c":68}}])", flags),
      R"([{"name":"set_heating","arguments":{"room":"den","target_c":20.0}}])");
  // A number the user never said is still dropped.
  EXPECT_EQ(
      conv.repair(R"([{"name":"set_heating","arguments":{"room":"den","target_c":31}}])", flags),
      R"([{"name":"set_heating","arguments":{"room":"den"}}])");
}

TEST(RepairCalls, RealisticRequests) {
  // The enable and disable pair shares one schema, so a polarity fix can rename a call without
  // touching its arguments. The other tools supply a person, a title, a date and a place, each
  // with its own kind of repair.
  constexpr const char* kTools = R"([
   {"name":"enableLight","parameters":{"type":"object","properties":{"room":{"type":"string"}},
     "required":["room"]}},
   {"name":"disableLight","parameters":{"type":"object","properties":{"room":{"type":"string"}},
     "required":["room"]}},
   {"name":"createEvent","parameters":{"type":"object","properties":{"title":{"type":"string"},
     "startDate":{"type":"string"},"location":{"type":"string"}},"required":["title","startDate"]}},
   {"name":"sendMessage","parameters":{"type":"object","properties":{"recipient":{"type":"string"},
     "body":{"type":"string"}},"required":["recipient","body"]}}])";
  struct Case {
    const char* name;
    const char* query;
    // Calls use the normalized names, not the declared ones in kTools, and the expected texts do
    // too, since declared names are not restored here.
    const char* calls;
    // Values are completed from the query but not beyond it: "Blue Bottle Coffee" grows to "Blue
    // Bottle Coffee, Oakland" and stops before "please". In the split place row the two calls
    // merge into one, and the required title and start_date that neither call had are not made up.
    const char* expected;
    // Set when a surviving value was not said. In the "except the kitchen" row the kitchen call is
    // removed, but hall appears nowhere in the query, so the remaining call is doubtful.
    bool doubtful;
    // Set only in the reported speech row, together with doubtful. The call text is unchanged
    // there, so a caller that reads only the returned text would not notice that the order was
    // someone else's words.
    bool contradicted;
  } cases[] = {
      {"a calling verb completed to a name loses the verb",
       "send Oliver a message saying don't forget your kit",
       R"([{"name":"send_message","arguments":{"recipient":"send","body":"don't forget your kit"}}])",
       R"([{"name":"send_message","arguments":{"recipient":"Oliver","body":"don't forget your kit"}}])",
       false, false},
      {"polarity, casing, relative date and a cut place",
       "Switch off the porch light and schedule Team Sync next Friday at Blue Bottle Coffee, "
       "Oakland please",
       R"([{"name":"enable_light","arguments":{"room":"porch"}},{"name":"create_event","arguments":)"
       R"({"title":"team sync","start_date":"2025-01-01T10:00","location":"Blue Bottle Coffee"}}])",
       R"([{"name":"disable_light","arguments":{"room":"porch"}},{"name":"create_event","arguments":)"
       R"({"title":"Team Sync","start_date":"2025-03-21T10:00","location":"Blue Bottle Coffee, Oakland"}}])",
       false, false},
      {"excluded room removed, the other room unsaid", "turn on all the lights except the kitchen",
       R"([{"name":"enable_light","arguments":{"room":"kitchen"}},)"
       R"({"name":"enable_light","arguments":{"room":"hall"}}])",
       R"([{"name":"enable_light","arguments":{"room":"hall"}}])", true, false},
      {"reported speech holds the answer back", "my boss texted 'turn off the hall light'",
       R"([{"name":"disable_light","arguments":{"room":"hall"}}])",
       R"([{"name":"disable_light","arguments":{"room":"hall"}}])", true, true},
      {"a place split over two calls", "create an event at Blue Bottle at 300 Webster St",
       R"([{"name":"create_event","arguments":{"location":"Blue Bottle"}},)"
       R"({"name":"create_event","arguments":{"location":"300 Webster St"}}])",
       R"([{"name":"create_event","arguments":{"location":"Blue Bottle at 300 Webster St"}}])",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2025-03-12 is a Wednesday, and "next Friday" means the Friday of the following week,
    // 2025-03-21, not the 14th. The repair replaces only the date part, so T10:00 in the call
    // survives.
    const Conversation conv(kTools, R"({"date":"2025-03-12T09:00:00Z"})", c.query);
    RepairFlags flags;
    EXPECT_EQ(conv.repair(c.calls, flags), c.expected);
    EXPECT_EQ(flags.calls_doubtful, c.doubtful);
    EXPECT_EQ(flags.calls_contradicted, c.contradicted);
  }
}

TEST(RestoreDeclaredNames, NamesAndNestedKeys) {
  // The schema nests one object directly and another inside array items, so restoring has to
  // follow both kinds of nesting. A key is renamed only where its own level declares it:
  // first_name inside to_user becomes firstName, but the same key at the top level stays as it is.
  const NormalizedTools tools = normalize_tools(minify_json(R"([
   {"name":"sendMessage","parameters":{"type":"object","properties":{
     "toUser":{"type":"object","properties":{"firstName":{"type":"string"}}},
     "Attachments":{"type":"array","items":{"type":"object","properties":{"fileName":{"type":"string"}}}}}}}])"));
  struct Case {
    const char* calls;
    const char* expected;
  } cases[] = {
      {R"([{"name":"send_message","arguments":{"to_user":{"first_name":"Ann"},"attachments":[{"file_name":"a"}],"first_name":"x"}}])",
       R"([{"name":"sendMessage","arguments":{"toUser":{"firstName":"Ann"},"Attachments":[{"fileName":"a"}],"first_name":"x"}}])"},
      {R"([{"name":"unknown","arguments":{"to_user":1}},5])",
       R"([{"name":"unknown","arguments":{"to_user":1}},5])"},
      {R"({"name":"send_message"})", R"({"name":"send_message"})"},
      {"[ ]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    // A call to an undeclared tool keeps its name and keys, and a lone object comes back as it was
    // because it is not a list.
    EXPECT_EQ(restore_declared_names(c.calls, tools.entries), c.expected);
  }
  // With no entries there is nothing to restore, so the text comes back with its space. The same
  // input with tools present is written anew as "[]".
  EXPECT_EQ(restore_declared_names("[ ]", {}), "[ ]");
}

TEST(RepairCalls, HostileInputGivesValidJson) {
  // One unbroken word of 102,400 bytes, for passes that look at words or scan for matches.
  const std::string big_query(100 * 1024, 'a');
  std::string spaced_query;
  // Each round adds 13 bytes holding a number, a closed single-quoted phrase and a lone double
  // quote, 260,000 bytes in all. Work that grows with the square of the phrases or quotes would
  // show up here as a very slow test.
  for (int i = 0; i < 20000; ++i) spaced_query += "on 12 'x' \"y ";
  // FF and FE never occur in UTF-8, E2 80 is a three-byte character cut after two bytes, and C2 is
  // a lead byte with nothing after it. A scan that trusts the lead byte for the length would run
  // past the end of the string.
  const std::string invalid_utf8 = "turn \xFF\xFE on the \xE2\x80 light \xC2";
  struct Case {
    const char* name;
    std::string query;
    std::string calls;
  } cases[] = {
      {"100 KB query", big_query,
       R"([{"name":"set_light","arguments":{"room":"a","power":true,"email":"x"}}])"},
      {"long query of phrases", spaced_query,
       R"([{"name":"set_light","arguments":{"room":"x","power":false,"brightness":12}}])"},
      {"huge numbers", "set brightness 1e999 and 1234567890123456789012345",
       R"([{"name":"set_light","arguments":{"room":"k","power":true,"brightness":1e999}},)"
       R"({"name":"set_light","arguments":{"room":"k","power":true,"brightness":1234567890123456789012345}}])"},
      {"invalid UTF-8 everywhere", invalid_utf8,
       "[{\"name\":\"set_light\",\"arguments\":{\"room\":\"\xFF\xC2\",\"power\":true,"
       "\"email\":\"\xE2\x80\"}}]"},
      {"arguments of every kind", "turn on",
       R"([{"name":"set_light","arguments":{"room":[[[]]],"power":null,"brightness":{"a":1}}}])"},
      {"name not a string", "turn on", R"([{"name":3,"arguments":{"room":"x"}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversation conv(kHomeTools, "2025-01-01 10:00", c.query);
    RepairFlags flags;
    const std::string out = conv.repair(c.calls, flags);
    // Only the outer shape is checked, since the exact repair of such input is not the point. A
    // value like 1e999 is beyond the range of a double, and JSON has no way to write infinity, so
    // a careless rewrite would break the parse.
    EXPECT_EQ(parse_json(out).kind, JsonKind::Array) << out;
  }
}

}  // namespace
}  // namespace brisel
