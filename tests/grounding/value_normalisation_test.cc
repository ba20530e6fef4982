// MIME types, phone numbers, quoted spans, casing, titles, temperatures and float literals.

#include "grounding/value_normalisation.h"

#include <gtest/gtest.h>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Each table case below passes a value, with its key, query or description where needed, to one
// normalising function and compares the exact result. Values that must come back unchanged sit
// beside those that are rewritten, so loosening a rule breaks a test as surely as losing one. MIME
// and float values go through parsed JSON edited in place, while the other functions take and
// return text. SCOPED_TRACE names the failing row, since the rows of a table share one assertion.
TEST(NormaliseMime, ExtensionsBecomeTypes) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {R"("PDF.")", R"("application/pdf")"},
      {R"(" .docx ")",
       R"("application/vnd.openxmlformats-officedocument.wordprocessingml.document")"},
      {R"("application/pdf")", R"("application/pdf")"},
      {R"("pdf document")", R"("pdf document")"},
      {R"(["csv","xlsx",["png"],3])",
       R"(["text/csv","application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",)"
       R"(["image/png"],3])"},
      {R"("")", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The case value is JSON text, quotes included, so one table covers strings and nested arrays.
    // The list case shows that inner arrays are visited and that the number 3 passes through
    // untouched.
    JsonValue v = parse_json(c.value);
    normalise_mime(v);
    EXPECT_EQ(to_json_text(v), c.expected);
  }
  // Either the key or the description can mark the argument as a MIME type, whatever the letter
  // case. The word "format" in both is not enough.
  EXPECT_TRUE(is_mime_argument("MimeType", ""));
  EXPECT_TRUE(is_mime_argument("kind", "The MIME type"));
  EXPECT_FALSE(is_mime_argument("format", "file format"));
}

// Matching is by digits, and the user's own formatting is what comes back. 5550100 is the end of
// 14155550100, so the whole span replaces it; 415555 is the start of 4155550100, and the
// sentence's full stop stays out of the result. With no number in the query, the value is only
// trimmed.
TEST(RepairPhone, DigitsAndFormattingFromTheQuery) {
  struct Case {
    const char* key;
    const char* value;
    const char* query;
    const char* expected;
  } cases[] = {
      {"phone", "555 0100", "call +1 (415) 555-0100 now", "+1 (415) 555-0100"},
      {"phone", "4155550100", "text 415-555-0100", "415-555-0100"},
      {"customer_number", "A12", "call 415-555-0100", "A12"},
      {"name", "4155550100", "text 415-555-0100", "4155550100"},
      {"phone", " 555 0100 ", "no number here", "555 0100"},
      {"mobile", "0100", "call 12 34", "0100"},  // spans need 6 digits in 7 bytes
      {"tel", "(415) 555", "ring (415) 555-0100.", "(415) 555-0100"},
      {"phone", "", "call 415-555-0100", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    EXPECT_EQ(repair_phone(c.key, c.value, c.query), c.expected);
  }
}

// Stripping needs three things at once: a phone key, a description asking for digits only, and a
// value that is a number. The plus sign goes too, so +1 (415) 555-0100 becomes 14155550100.
TEST(RepairPhone, DigitsOnlyWhereTheDeclarationSaysSo) {
  struct Case {
    const char* key;
    const char* value;
    const char* description;
    const char* expected;
  } cases[] = {
      {"phoneNumber", "07700 900 456", "Phone number, digits only", "07700900456"},
      {"phone", "+1 (415) 555-0100", "Only digits, with the country code", "14155550100"},
      {"phone", "07700 900 456", "Phone number", "07700 900 456"},
      {"name", "07700 900 456", "digits only", "07700 900 456"},  // not a phone key
      {"phone", "call me", "digits only", "call me"},              // not a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    EXPECT_EQ(phone_digits_as_declared(c.key, c.value, c.description), c.expected);
  }
}

// Spans come out by quote kind, not by position, hence a, c, b. An apostrophe inside a word opens
// nothing, and an empty double pair ends the search, so the later "x" is not found. The last case
// ends after two of a curly quote's three bytes and must yield no span.
TEST(QuotedSpans, DoubleThenSingle) {
  struct Case {
    const char* query;
    std::vector<std::string> spans;
  } cases[] = {
      {"play \xE2\x80\x9C"
       "Bohemian Rhapsody\xE2\x80\x9D by Queen",
       {"Bohemian Rhapsody"}},
      {R"(say "a" and 'b' then "c")", {"a", "c", "b"}},
      {"don't stop", {}},
      {"the 'quoted' text 'and's", {"quoted"}},
      {R"(unclosed "quote)", {}},
      {R"(empty "" stops "x")", {}},
      {"\xE2\x80\x98single\xE2\x80\x99 curly", {"single"}},
      {"\xE2\x80", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(quoted_spans(c.query), c.spans);
  }
}

// A value that differs from a span only in case, end punctuation or a matching pair of quotes
// takes the span's spelling. Being the start of a span is not enough to be completed: "Bohemian"
// and "The Lord of the Rings" stay, while the title cut after "The Return" is filled in.
TEST(RepairFromQuotes, CasingAndCutValues) {
  const std::vector<std::string> rhapsody = {"Bohemian Rhapsody"};
  const std::vector<std::string> king = {"The Lord of the Rings: The Return of the King"};
  struct Case {
    const char* value;
    // Points at one of the two lists above, which must outlive the table.
    const std::vector<std::string>* spans;
    const char* expected;
  } cases[] = {
      {"bohemian rhapsody", &rhapsody, "Bohemian Rhapsody"},
      {"Bohemian rhapsody.", &rhapsody, "Bohemian Rhapsody"},
      {"Bohemian", &rhapsody, "Bohemian"},
      {"The Lord of the Rings: The Return", &king, "The Lord of the Rings: The Return of the King"},
      {"The Lord of the Rings", &king, "The Lord of the Rings"},
      {"  ", &rhapsody, "  "},
      {"'Bohemian Rhapsody'", &rhapsody, "Bohemian Rhapsody"},  // the quotes copied too
      {"\xE2\x80\x9C" "bohemian rhapsody" "\xE2\x80\x9D.", &rhapsody, "Bohemian Rhapsody"},
      {"'Bohemian Rhapsody\"", &rhapsody, "'Bohemian Rhapsody\""},  // quotes that do not pair
      {"''", &rhapsody, "''"},
      {"'' to Kenji", &rhapsody, "Bohemian Rhapsody"},  // an empty pair for the span
      {"\"\" this Friday", &king, "The Lord of the Rings: The Return of the King"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(repair_from_quotes(c.value, *c.spans), c.expected);
  }
}

TEST(RestoreCasingAndTitles, UserCapitalisation) {
  EXPECT_EQ(restore_casing("team sync", "Schedule Team Sync at 3", ""), "Team Sync");
  EXPECT_EQ(restore_casing("paris", "fly to Paris", ""), "paris");  // one word, one case
  EXPECT_EQ(restore_casing("ann@x.io", "mail ANN@X.IO", ""), "ANN@X.IO");
  EXPECT_EQ(restore_casing("TEAM sync", "team sync", ""), "TEAM sync");  // fewer capitals
  // The third text already holds the value in its present casing, which outranks the user's
  // capitals.
  EXPECT_EQ(restore_casing("team sync", "Team Sync", "use team sync"), "team sync");
  EXPECT_EQ(restore_casing("a b", "A B", ""), "a b");  // too short
  EXPECT_EQ(shouted_copy("olga", "HEY, OLGA PLEASE"), "OLGA");  // the model read small letters
  EXPECT_EQ(shouted_copy("olga", "hey, OLGA please"), "olga");  // not shouted
  EXPECT_EQ(shouted_copy("lga", "HEY, OLGA PLEASE"), "lga");    // not from a word's start
  EXPECT_EQ(capitalise_title("Title", "paris trip"), "Paris trip");
  EXPECT_EQ(capitalise_title("city", "paris"), "paris");
  // The first letter is two UTF-8 bytes, not an ASCII letter, and neither byte may be changed.
  EXPECT_EQ(capitalise_title("note", "\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(capitalise_title("label", ""), "");
}

// Conversion needs a known unit for the parameter, from its key or description, and the same
// number in the query followed by the other unit. 72 F is 22.2 C and is written 22, as the literal
// has no decimals; 72.5 F gives 22.5.
TEST(ConvertTemperature, OtherUnitNamedByTheUser) {
  struct Case {
    const char* key;
    const char* description;
    // The number stays text so that a refused conversion returns its exact spelling, as with the
    // 25-digit case, which a double could not hold.
    const char* literal;
    const char* query;
    const char* expected;
  } cases[] = {
      {"temperature_c", "", "72", "set it to 72 degrees F", "22"},
      {"temperature_c", "", "72.5",
       "set it to 72.5\xC2\xB0"
       "F",
       "22.5"},
      {"temperature_c", "", "72", "set it to 72 degrees", "72"},
      {"temp", "in Fahrenheit", "20", "make it 20C", "68"},
      {"temp", "in Fahrenheit", "20", "make it 20 celsius please", "68"},
      {"temp", "in Fahrenheit", "20", "make it 120 celsius", "20"},  // digit before
      {"temp", "in Fahrenheit", "20", "make it 20 cups", "20"},      // not a unit word
      {"temp", "", "20", "make it 20 C", "20"},                      // unit of key unknown
      {"temp_f", "celsius", "20", "20 C", "20"},                     // both units
      {"temperature_c", "", "-40.0", "it is -40 F", "-40"},
      {"temperature_f", "", "1e308", "1e308 celsius", "1e308"},  // not finite: kept
      {"temperature_f", "", "9e18", "9e18 celsius", "9e18"},     // past 2^63: kept
      {"temperature_f", "", "1234567890123456789012345", "1234567890123456789012345 c",
       "1234567890123456789012345"},
      {"temperature_f", "", "12abc", "12abc celsius", "12abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.query);
    EXPECT_EQ(convert_temperature(c.key, c.description, c.literal, c.query), c.expected);
  }
}

// Only numbers declared as number or double gain ".0", array items included. 2.5 and 3e2 already
// read as floats and stay, as do the integer count and the undeclared keys, even price2, which
// merely begins like price.
TEST(FormatFloats, IntegerLiteralsOfFloatParameters) {
  const ToolCatalog catalog =
      build_catalog(R"([{"name":"t","parameters":{"type":"object","properties":{)"
                    R"("price":{"type":"number"},"count":{"type":"integer"},)"
                    R"("weights":{"type":"array","items":{"type":"double"}}}}}])");
  JsonValue args =
      parse_json(R"({"price":5,"count":5,"weights":[1,2.5,3e2,"x"],"other":7,"price2":5})");
  format_floats(args, catalog, "t");
  // The comparison is on the written text because 5 and 5.0 are equal as numbers.
  EXPECT_EQ(to_json_text(args),
            R"({"price":5.0,"count":5,"weights":[1.0,2.5,3e2,"x"],"other":7,"price2":5})");
}

}  // namespace
}  // namespace brisel
