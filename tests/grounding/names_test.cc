// Person names and named things: honorifics, the first/last name rules, the object phrase of
// a request and the recovery of a thing-naming argument from it.

#include "grounding/names.h"

#include <gtest/gtest.h>

#include <string>

#include "grounding/text_forms.h"
#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Titles come off the front only, one after another and in any letter case, and the blanks left
// inside collapse: "mrs  Mrs. Ann \t Lee" loses both titles and becomes "Ann Lee". A title has to
// be a whole word, so "Drake" is not cut after "Dr", and one at the end stays. A value that is
// nothing but a title comes back empty.
TEST(StripHonorifics, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"Dr. Jane", "Jane"},
      {"mrs  Mrs. Ann \t Lee", "Ann Lee"},
      {"Prof", ""},
      {"Drake", "Drake"},
      {"Jane Dr.", "Jane Dr."},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(strip_honorifics(input), expected);
  }
}

// The repair first sorts out names already in the arguments, then fills an empty one from the
// query. A full name in the first name is cut to its first word, and the rest moves only into a
// last name member that exists and is empty. So "John Smith" without that member simply becomes
// "John": no member is added. With "Mary Ann Lee" and "Lee" the first word stays and the last name
// grows to "Ann Lee".
TEST(RepairContactName, Rules) {
  const struct {
    const char* name;
    // A word taken from the query must stand right beside the known name with no punctuation
    // between, so "John, Smith" yields nothing. Titles, command words, pronouns and plain words
    // such as "to" are refused, and then the empty name stays empty. An empty query limits a row
    // to what the arguments alone can give.
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"full name in the first name, no last member", "", R"({"first_name":"John Smith"})",
       R"({"first_name":"John"})"},
      {"full name in the first name, empty last name", "",
       R"({"first_name":"John Smith","last_name":""})",
       R"({"first_name":"John","last_name":"Smith"})"},
      {"honorific dropped", "", R"({"first_name":"Dr. Jane","last_name":"Doe"})",
       R"({"first_name":"Jane","last_name":"Doe"})"},
      {"first name repeated in the last name", "", R"({"first_name":"Ann","last_name":"Ann Lee"})",
       R"({"first_name":"Ann","last_name":"Lee"})"},
      {"last name repeated in the first name", "",
       R"({"first_name":"Mary Ann Lee","last_name":"Lee"})",
       R"({"first_name":"Mary","last_name":"Ann Lee"})"},
      {"first name found before the surname", "save John Smith as a contact",
       R"({"first_name":"","last_name":"Smith"})", R"({"first_name":"John","last_name":"Smith"})"},
      {"surname found after a first name given as last", "add John Smith please",
       R"({"first_name":"","last_name":"John"})", R"({"first_name":"John","last_name":"Smith"})"},
      {"surname found, possessive removed", "add John Smith's number",
       R"({"first_name":"John","last_name":""})", R"({"first_name":"John","last_name":"Smith"})"},
      {"surname found, curly possessive removed", "call john Smith\xE2\x80\x99s office",
       R"({"first_name":"John","last_name":""})", R"({"first_name":"John","last_name":"Smith"})"},
      {"nothing after the first name", "add John to my list",
       R"({"first_name":"John","last_name":""})", R"({"first_name":"John","last_name":""})"},
      {"honorific is no first name", "call Dr. Smith", R"({"first_name":"","last_name":"Smith"})",
       R"({"first_name":"","last_name":"Smith"})"},
      {"command word is no first name", "Call Smith", R"({"first_name":"","last_name":"Smith"})",
       R"({"first_name":"","last_name":"Smith"})"},
      {"punctuation between the names", "John, Smith", R"({"first_name":"","last_name":"Smith"})",
       R"({"first_name":"","last_name":"Smith"})"},
      {"surname candidate is a pronoun", "text John I am late",
       R"({"first_name":"John","last_name":""})", R"({"first_name":"John","last_name":""})"},
      {"key case and blanks", "", R"({"FirstName":"  Mr John  "})", R"({"FirstName":"John"})"},
      {"the first matching key counts", "", R"({"first":"Al Bo","first_name":"X"})",
       R"({"first":"Al","first_name":"X"})"},
      {"a non-string name stops the repair", "", R"({"first_name":"John Smith","last_name":5})",
       R"({"first_name":"John Smith","last_name":5})"},
      {"no name keys", "", R"({"name":"John Smith"})", R"({"name":"John Smith"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue arguments = parse_json(c.arguments);
    // A fatal check: a row with malformed JSON ends the whole test here, so the repair is never
    // judged on a value that is not an object.
    ASSERT_EQ(arguments.kind, JsonKind::Object);
    repair_contact_name(arguments, c.query);
    // Comparing the written text also proves that member order, the spelling of keys such as
    // "FirstName" and values of other kinds such as 5 come through unchanged.
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

// The second tool sets parameters that name the thing beside near misses. In the recovery test
// "device_name" and "label" take the object phrase, while "room", "mode", "device_id", "level" and
// "note" must keep their values. The first tool supplies the words "light", "red" and "blue",
// which count as the tool's own. Three tests build their catalog from this text, so a change here
// reaches all of them.
constexpr const char* kLightTools = R"([
  {"name":"set_light_color","description":"Sets a light's color",
   "parameters":{"type":"object","properties":{
     "device":{"type":"string"},
     "color":{"type":"string","enum":["Red","Blue"]}},"required":["device","color"]}},
  {"name":"turn_on_device","description":"Turns on a device",
   "parameters":{"type":"object","properties":{
     "device_name":{"type":"string"},
     "room":{"type":"string","description":"the room name"},
     "label":{"type":"string","description":"display name"},
     "mode":{"type":"string","enum":["eco","max"]},
     "device_id":{"type":"string"},
     "level":{"type":"integer"},
     "note":{"type":"string"}},
   "required":["device_name","room","label","mode","device_id","level"]}}])";

// Command and filler words split the query into groups of remaining words, and a phrase results
// only when exactly one group of at most four words is left. "turn on the lamp in the office"
// leaves "lamp" and "office", so it gives an empty string rather than a choice between them. The
// phrase is returned in lower case.
TEST(ObjectPhrase, Examples) {
  const ToolCatalog catalog = build_catalog(kLightTools);
  // Fatal because the next line takes the address of the first element, which has to exist.
  ASSERT_EQ(catalog.size(), 2u);
  // This points into the catalog, which therefore has to outlive the loop. The rows rely on the
  // first entry being the colour tool.
  const CatalogTool* color_tool = &catalog[0];
  const struct {
    const char* query;
    // With a tool given, the words of its name and listed values drop out as well. "set the living
    // room light to blue" then leaves "living room", whereas with a null tool "light" stays part
    // of the phrase.
    const CatalogTool* tool;
    const char* expected;
  } cases[] = {
      {"please turn on the office lamp", nullptr, "office lamp"},
      {"turn on the lamp in the office", nullptr, ""},  // two groups
      {"turn on the kitchen light and the fan", nullptr, ""},
      {"I'd like the Porch Light on", nullptr, "porch light"},
      {"turn on big old brass lamp", nullptr, "big old brass lamp"},
      {"please turn on the big old brass reading lamp", nullptr, ""},  // five words
      {"set the light to red please", color_tool, ""},                 // tool and enum words
      {"set the living room light to blue", color_tool, "living room"},
      {"set the living room light", nullptr, "living room light"},
      {"please, now!", nullptr, ""},
      {"dial Isabella", nullptr, "isabella"},  // calling verbs are the request's
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(object_phrase(c.query, c.tool), c.expected);
  }
}

// A value is replaced only if its parameter names the thing, the query does not contain the value,
// and the query has an object phrase. In the first row "bedroom lamp" and "Lamp 2" both turn into
// "office lamp". "Office-Lamp" counts as said because case and punctuation are ignored in that
// comparison, and it keeps its own spelling. A value of one byte is left alone.
TEST(RecoverEntity, Examples) {
  const ToolCatalog catalog = build_catalog(kLightTools);
  const struct {
    const char* name;
    const char* query;
    // The tool name selects the declaration that tells which parameters name a thing. "other_tool"
    // is not in the catalog, so its arguments stay as they are.
    const char* tool;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"thing-naming values replaced by the object phrase", "please turn on the office lamp",
       "turn_on_device",
       R"({"device_name":"bedroom lamp","room":"bedroom","label":"Lamp 2","mode":"max","device_id":"x9","level":3,"note":"zzz"})",
       R"({"device_name":"office lamp","room":"bedroom","label":"office lamp","mode":"max","device_id":"x9","level":3,"note":"zzz"})"},
      {"a said value stays", "please turn on the office lamp", "turn_on_device",
       R"({"device_name":"Office-Lamp"})", R"({"device_name":"Office-Lamp"})"},
      {"one-byte value stays", "please turn on the office lamp", "turn_on_device",
       R"({"device_name":"x"})", R"({"device_name":"x"})"},
      {"no object phrase", "turn on the lamp in the office", "turn_on_device",
       R"({"device_name":"desk lamp"})", R"({"device_name":"desk lamp"})"},
      {"undeclared tool", "please turn on the office lamp", "other_tool",
       R"({"device_name":"desk lamp"})", R"({"device_name":"desk lamp"})"},
      {"tool words are not the object", "set the light to red please", "set_light_color",
       R"({"device":"lamp"})", R"({"device":"lamp"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue arguments = parse_json(c.arguments);
    ASSERT_EQ(arguments.kind, JsonKind::Object);
    // The query goes in twice, raw and squashed, and both forms must come from the same text: one
    // supplies the phrase, the other shows whether a value was said.
    recover_entity(arguments, c.query, squash(c.query), catalog, nullptr, c.tool);
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

// Neither query contains "unknown", so in both rows the value is open to replacement and the
// outcome hangs on the phrase alone. A run of digits is refused as a person's name, while "dial
// Isabella" gives the lower-case "isabella".
TEST(RecoverEntity, APersonIsNotNamedByDigits) {
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"call","parameters":{"type":"object","properties":{"name":{"type":"string"},)"
      R"("number":{"type":"string"}},"required":["name"]}}])");
  const struct {
    const char* query;
    const char* expected;
  } cases[] = {
      {"give 71710509079 a ring now", R"({"name":"unknown"})"},
      {"dial Isabella", R"({"name":"isabella"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Parsed anew for each row, since the call edits the object in place and the second row would
    // otherwise start from the first one's result.
    JsonValue arguments = parse_json(R"({"name":"unknown"})");
    recover_entity(arguments, c.query, squash(c.query), catalog, nullptr, "call");
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

TEST(CompletePersonName, TakesTheCapitalisedWordAfterAFirstName) {
  const struct {
    // When the whole query is in capitals, the case of a word proves nothing, so what follows
    // decides. "LEE" is taken at the end of the clause or before "AND", but not before "SMITH",
    // where the extent of the name is unclear. "NOW" is refused as a word.
    const char* query;
    // The key decides whether a value is a person: "name", "contact" and "recipient" qualify.
    // "file_name" does not, although it ends in "name", so a looser key test would turn "Report"
    // into "Report Final".
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"please call Sofia Leehouckskyx at 850", R"({"name":"Sofia"})",
       R"({"name":"Sofia Leehouckskyx"})"},
      {"let Sabina Mormon's phone see where I am", R"({"contact":"Sabina","minutes":5})",
       R"({"contact":"Sabina Mormon","minutes":5})"},
      {"text Ana Silva hi", R"({"recipient":"Ana","body":"hi"})",
       R"({"recipient":"Ana Silva","body":"hi"})"},
      {"call Sofia at home", R"({"name":"Sofia"})", R"({"name":"Sofia"})"},
      {"call Sofia And Tom", R"({"name":"Sofia"})", R"({"name":"Sofia"})"},
      {"tell Mohammed I'll be late", R"({"recipient":"Mohammed"})", R"({"recipient":"Mohammed"})"},
      {"call Sofia, Leeds office", R"({"name":"Sofia"})", R"({"name":"Sofia"})"},
      {"call Sofia Lee", R"({"name":"Sofia Lee"})", R"({"name":"Sofia Lee"})"},
      {"CALL SOFIA LEE", R"({"name":"SOFIA"})", R"({"name":"SOFIA LEE"})"},  // the clause ends
      {"CALL SOFIA LEE AND TOM", R"({"name":"SOFIA"})", R"({"name":"SOFIA LEE"})"},
      {"CALL SOFIA NOW", R"({"name":"SOFIA"})", R"({"name":"SOFIA"})"},
      {"CALL SOFIA LEE SMITH", R"({"name":"SOFIA"})", R"({"name":"SOFIA"})"},  // it goes on
      {"play Abba Gold", R"({"query":"Abba"})", R"({"query":"Abba"})"},        // not a person's key
      {"open Report Final", R"({"file_name":"Report"})", R"({"file_name":"Report"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue arguments = parse_json(c.arguments);
    complete_person_name(arguments, c.query);
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

// Calling words are trimmed from both ends of the value, so "dial Isabella" loses its first word
// and "Ines up" its last. The pass gets no query and no catalog: key and value are all it decides
// by.
TEST(DropCallingWords, OnlyAroundAPersonsName) {
  const struct {
    // "send" goes from the recipient but stays in "send it", because "body" is not a person's key.
    // A value made up only of calling words is kept whole instead of being emptied.
    const char* arguments;
    const char* expected;
  } cases[] = {
      {R"({"name":"dial Isabella"})", R"({"name":"Isabella"})"},
      {R"({"recipient":"send Oliver","body":"send it"})",
       R"({"recipient":"Oliver","body":"send it"})"},
      {R"({"name":"Ines up"})", R"({"name":"Ines"})"},
      {R"({"contact":"Ring Lardner"})", R"({"contact":"Lardner"})"},  // a calling verb first
      {R"({"name":"call"})", R"({"name":"call"})"},                   // nothing would be left
      {R"({"name":"Sofia Lee"})", R"({"name":"Sofia Lee"})"},
      {R"({"query":"call me up"})", R"({"query":"call me up"})"},  // not a person's key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    JsonValue arguments = parse_json(c.arguments);
    drop_calling_words(arguments);
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

// The pass works word by word: a word missing from the query is swapped for a capitalised query
// word with a long enough common ending. "Yobhan" and "Siobhan" share the five letters "obhan",
// while "Han" shares only three and stays. In "moreomfield Skickke" the second word was said, so
// only the first changes.
TEST(SnapGarbledNameWords, BackToTheWordTheUserWrote) {
  const struct {
    // In the tie row "Siobhan" and "Jobhan" both share "obhan" with "Yobhan", and with no better
    // candidate the value is left alone.
    const char* query;
    // Places are covered here as well as persons, unlike in the two passes tested above, so a
    // "place" value is mended too.
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"call Siobhan on 07700 900123", R"({"name":"Yobhan"})", R"({"name":"Siobhan"})"},
      {"make Bloomfield Skickke a stop", R"({"place":"moreomfield Skickke"})",
       R"({"place":"Bloomfield Skickke"})"},
      {"call Siobhan", R"({"name":"Siobhan"})", R"({"name":"Siobhan"})"},  // said
      {"call Siobhan", R"({"name":"Joanna"})", R"({"name":"Joanna"})"},    // no shared ending
      {"call Siobhan", R"({"name":"Han"})", R"({"name":"Han"})"},          // too short an ending
      {"call siobhan", R"({"name":"Yobhan"})", R"({"name":"Yobhan"})"},    // not capitalised
      {"call Siobhan or Jobhan", R"({"name":"Yobhan"})", R"({"name":"Yobhan"})"},  // a tie
      {"play Siobhan", R"({"query":"Yobhan"})", R"({"query":"Yobhan"})"},  // not a name's key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    JsonValue arguments = parse_json(c.arguments);
    snap_garbled_name_words(arguments, c.query);
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

// Two conditions must hold: the value is plainly no name, like "a", "them" or "send", and the
// query has exactly one run of capitalised words left. Adjacent words form one run, so "Premyslid
// Nguyen" is taken whole, whereas "Ann and Bob" makes two and nothing is chosen.
TEST(RecoverNamedPerson, TheOneCapitalisedNameLeft) {
  const struct {
    const char* query;
    // The other arguments matter: "Bob" already appears in the body, so it is discounted and "Ann"
    // remains as the only candidate. A value that looks like a name, such as "Bo", is kept even
    // though the query never mentions it.
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"could you maybe message Hunter? tell them lunch", R"({"recipient":"a","body":"lunch"})",
       R"({"recipient":"Hunter","body":"lunch"})"},
      {"Please for Premyslid Nguyen: running late, send it as a text", R"({"recipient":"a text"})",
       R"({"recipient":"Premyslid Nguyen"})"},  // a sentence's start
      {"tell Ann and Bob hi", R"({"recipient":"them"})", R"({"recipient":"them"})"},  // two runs
      {"tell Ann that Bob is here", R"({"recipient":"a","body":"Bob is here"})",
       R"({"recipient":"Ann","body":"Bob is here"})"},                        // another argument's
      {"text mum I'm late", R"({"recipient":"a"})", R"({"recipient":"a"})"},  // no capitals
      {"TEXT ANN HI", R"({"recipient":"a"})", R"({"recipient":"a"})"},        // shouted
      {"text Ann hi", R"({"recipient":"Bo"})", R"({"recipient":"Bo"})"},      // a name already
      {"text Ann hi", R"({"recipient":"send"})", R"({"recipient":"Ann"})"},   // a calling verb
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue arguments = parse_json(c.arguments);
    recover_named_person(arguments, c.query);
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

// Very long and malformed input has to pass through without a crash. The checks inside the loop
// are loose on purpose of shape, not content: an object stays an object and a phrase never
// outgrows its query.
TEST(NamePasses, BadInput) {
  const ToolCatalog catalog = build_catalog(kLightTools);
  // The loop stops at the first length of at least 100000 bytes, here 9091 copies of 11 bytes, or
  // 100001.
  std::string names;
  while (names.size() < 100000) names += "John Smith ";
  std::string lamps;
  while (lamps.size() < 100000) lamps += "lamp ";
  // Broken UTF-8 in several forms: a lead byte with no continuation, a three-byte sequence cut
  // after two, and a byte that is never valid. The string ends in a complete curly apostrophe with
  // no "s" after it, which tests the possessive check at the very end of the text.
  const std::string invalid = "\xC3 John\xE2\x80 \xFF Smith\xE2\x80\x99";
  for (const std::string& query : {names, lamps, invalid}) {
    // One object runs through all three passes, so each works on what the one before left.
    // "device_name" is there to give the last pass something to consider.
    JsonValue arguments =
        parse_json(R"({"first_name":"","last_name":"Smith","device_name":"a b"})");
    repair_contact_name(arguments, query);
    complete_person_name(arguments, query);
    recover_entity(arguments, query, squash(query), catalog, nullptr, "turn_on_device");
    EXPECT_EQ(arguments.kind, JsonKind::Object);
    // The name has calling words at both ends for the first pass and the misspelt "Xohn" for the
    // second, which also meets "Zmith" under another key.
    JsonValue garbled = parse_json(R"({"name":"call Xohn Smith up","room":"Zmith"})");
    drop_calling_words(garbled);
    snap_garbled_name_words(garbled, query);
    recover_named_person(garbled, query);
    EXPECT_EQ(garbled.kind, JsonKind::Object);
    // The phrase consists of words from the query, so it cannot be longer than the query itself.
    EXPECT_LE(object_phrase(query, nullptr).size(), query.size());
  }
  JsonValue arguments = parse_json(R"({"first_name":"","last_name":"Smith"})");
  repair_contact_name(arguments, names);
  // The same pair occurs thousands of times, and the repeats must not stop the first name from
  // being found.
  EXPECT_EQ(to_json_text(arguments), R"({"first_name":"John","last_name":"Smith"})");
  // All 20000 words form a single group, but that is far over the limit of four, so there is no
  // phrase.
  EXPECT_EQ(object_phrase(lamps, nullptr), "");

  // A top-level array has no members to look up, so these four passes must return without touching
  // it, even though its text matches the query.
  JsonValue not_object = parse_json(R"(["John Smith"])");
  repair_contact_name(not_object, "John Smith");
  recover_entity(not_object, "lamp", "lamp", catalog, nullptr, "turn_on_device");
  drop_calling_words(not_object);
  snap_garbled_name_words(not_object, "John Smith");
  EXPECT_EQ(to_json_text(not_object), R"(["John Smith"])");
}

}  // namespace
}  // namespace brisel
