// Places and routes: phrase cleanup, place-valued keys, the merge of a split place, the
// extension of a cut place value and pickup/drop-off recovery.

#include "grounding/places.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "grounding/text_forms.h"
#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// The glue differs by wording: "which is located at" disappears whole, but "is located at" leaves
// "at", and a plain "at" in the middle is kept. A map mention or dangling small words at the end
// are cut, which can leave nothing, as for "in the". Quotes go, but an apostrophe between word
// bytes stays; the bytes of an accented letter count as word bytes, those of a dash do not.
TEST(CleanLocatedPhrase, Examples) {
  // The curly-quote row is split into two literals because a hex escape takes in as many hex
  // digits as follow, and the B of "Blue" would be read as part of it.
  const std::pair<const char*, const char*> cases[] = {
      {"the bakery which is located at 5 Main St", "the bakery 5 Main St"},
      {"the museum on the map", "the museum"},
      {"the park, on a map.", "the park"},
      {"Cafe Central is located at Herrengasse 14", "Cafe Central at Herrengasse 14"},
      {"the cafe that is near", "the cafe"},
      {"Blue Bottle at 300 Webster St", "Blue Bottle at 300 Webster St"},
      {"\"Tartine\" bakery", "Tartine bakery"},
      {"\xE2\x80\x9C"
       "Blue Bottle\xE2\x80\x9D",
       "Blue Bottle"},
      {"Joe's Pizza", "Joe's Pizza"},
      {"Caf\xC3\xA9's", "Caf\xC3\xA9's"},
      {"'Joe' in", "Joe"},
      {"x \xE2\x80\x94'y", "x \xE2\x80\x94y"},  // a dash is no word byte
      {"in the", ""},
      {"At", "At"},  // trailing words are matched case-sensitively
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(clean_located_phrase(input), expected);
  }
}

// A place word in the key is enough, in any case, unless the key goes on to name an id or a type,
// as "location_id" and "place_type" do. A vague key such as "query" or "city" needs a hint about
// places or maps from the description or the tool. An e-mail address in the description is no such
// hint, and hints are matched as whole words, so "geolocation" does not count but "Maps." does.
TEST(IsLocationKey, Examples) {
  const struct {
    const char* key;
    const char* description;
    // The tool's name followed by its description; it can turn a bare "query" into a place key.
    const char* tool_text;
    bool expected;
  } cases[] = {
      {"location", "", "", true},
      {"Destination", "", "", true},
      {"where", "", "", true},
      {"location_id", "", "", false},
      {"email", "Where to send it", "", false},
      {"place_type", "", "", false},
      {"website", "", "", false},
      {"query", "Search terms", "search_web Search the web", false},
      {"query", "", "find_place Find places on a map", true},
      {"query", "Place to look up", "x", true},
      {"city", "", "", false},
      {"city", "City to show on the map", "", true},
      {"contact", "The contact's email address", "", false},
      {"contact", "The contact's e-mail address", "", false},
      {"spot", "Geolocation of the spot", "", false},  // "geolocation" is not "geo"
      {"spot", "Open in Maps.", "", true},
  };
  for (const auto& c : cases) {
    // Key and description form a unique pair in this table, so the tool text can be left out of
    // the trace.
    SCOPED_TRACE(std::string(c.key) + " / " + c.description);
    EXPECT_EQ(is_location_key(c.key, c.description, c.tool_text), c.expected);
  }
}

// "location" marks a place and the "query" of "search" does not, which the merge test needs. In
// book_ride both "Pickup_Location" and "origin" could take a pickup; the expected results put it
// in the former, in its declared spelling. "ride_type" must never receive a place.
constexpr const char* kPlaceTools = R"([
  {"name":"find_place","description":"Find a place",
   "parameters":{"type":"object","properties":{"location":{"type":"string"}}}},
  {"name":"search","description":"Search the web",
   "parameters":{"type":"object","properties":{"query":{"type":"string"}}}},
  {"name":"book_ride","description":"Book a ride",
   "parameters":{"type":"object","properties":{
     "ride_type":{"type":"string","enum":["pool","x"]},
     "Pickup_Location":{"type":"string"},
     "destination":{"type":"string"},
     "origin":{"type":"string"}}}}])";

std::string place_call(const char* tool, const char* key, const char* value) {
  // The value is pasted in without escaping, so it must not contain quotes or backslashes. The
  // text has no blanks between tokens because it also serves as expected output and is compared
  // byte by byte with to_json_text.
  return std::string(R"({"name":")") + tool + R"(","arguments":{")" + key + R"(":")" + value +
         R"("}})";
}

// "[a,b,...]" from element texts.
std::string array_of(std::initializer_list<std::string> elements) {
  std::string out = "[";
  for (const std::string& e : elements) {
    // The opening bracket makes the size 1, so the first element gets no comma and later ones do.
    if (out.size() > 1) out.push_back(',');
    out.append(e);
  }
  out.push_back(']');
  return out;
}

// Neighbouring calls merge when they name the same tool, have one place argument each and their
// values follow one another in the request with only a short run of connecting words between. The
// merged value takes those words from the request: "Blue Bottle" and "300 Webster St" become "Blue
// Bottle at 300 Webster St". That result can merge again, which is how "in Oakland" joins it.
// "or", eight connectors in a row or the reverse order keep the calls apart, as does a joined text
// that cleans up to nothing.
TEST(MergeSplitLocations, Examples) {
  const ToolCatalog catalog = build_catalog(kPlaceTools);
  const std::string bb = place_call("find_place", "location", "Blue Bottle");
  const std::string webster = place_call("find_place", "location", "300 Webster St");
  // A second argument would be lost in a merge, so such a call must stay separate.
  const std::string two_arguments =
      R"({"name":"find_place","arguments":{"location":"300 Webster St","radius":"1"}})";
  const struct {
    const char* name;
    const char* query;
    // Elements are raw JSON. In the last row the null sits between two calls that would otherwise
    // merge, which shows that only direct neighbours are considered and that odd elements keep
    // their positions.
    std::string calls;
    std::string expected;
  } cases[] = {
      {"connector between", "find Blue Bottle at 300 Webster St", array_of({bb, webster}),
       array_of({place_call("find_place", "location", "Blue Bottle at 300 Webster St")})},
      {"located-at glue removed", "show me the bakery located at 5 Main St",
       array_of({place_call("find_place", "location", "the bakery"),
                 place_call("find_place", "location", "5 Main St")}),
       array_of({place_call("find_place", "location", "the bakery 5 Main St")})},
      {"three parts in a row", "find Blue Bottle at 300 Webster St in Oakland",
       array_of({bb, webster, place_call("find_place", "location", "Oakland")}),
       array_of(
           {place_call("find_place", "location", "Blue Bottle at 300 Webster St in Oakland")})},
      {"other word between", "find Blue Bottle or 300 Webster St", array_of({bb, webster}),
       array_of({bb, webster})},
      {"connector run too long", "find Blue Bottle at the and in the at of by 300 Webster St",
       array_of({bb, webster}), array_of({bb, webster})},
      {"second part written first", "find 300 Webster St at Blue Bottle", array_of({bb, webster}),
       array_of({bb, webster})},
      {"second part inside the first", "find Blue Bottle",
       array_of({bb, place_call("find_place", "location", "Bottle")}),
       array_of({bb, place_call("find_place", "location", "Bottle")})},
      {"nothing left after cleanup", "in the",
       array_of({place_call("find_place", "location", "in"),
                 place_call("find_place", "location", "the")}),
       array_of({place_call("find_place", "location", "in"),
                 place_call("find_place", "location", "the")})},
      {"key not about places", "search Blue Bottle at 300 Webster St",
       array_of({place_call("search", "query", "Blue Bottle"),
                 place_call("search", "query", "300 Webster St")}),
       array_of({place_call("search", "query", "Blue Bottle"),
                 place_call("search", "query", "300 Webster St")})},
      {"different tools", "find Blue Bottle at 300 Webster St",
       array_of({bb, place_call("find_other", "location", "300 Webster St")}),
       array_of({bb, place_call("find_other", "location", "300 Webster St")})},
      {"two arguments", "find Blue Bottle at 300 Webster St", array_of({bb, two_arguments}),
       array_of({bb, two_arguments})},
      {"odd elements kept", "find Blue Bottle at 300 Webster St",
       array_of({"3", bb, "null", webster}), array_of({"3", bb, "null", webster})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue calls = parse_json(c.calls);
    ASSERT_EQ(calls.kind, JsonKind::Array);
    // Works in place and may shorten the array, so the complete text is compared, including calls
    // that should not have moved.
    merge_split_locations(calls, c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

// The value is located in the request and extended by what belongs to the place: a part after a
// comma, "in Brooklyn", a street address or a following "bakery cafe". It stops at a time, a
// weekday, a full stop or an ordinary word, so "at 5 today" and ", Monday" add nothing, while "at
// 12 rue de la Paix" is taken because words follow the number.
TEST(CleanLocationValue, Examples) {
  const struct {
    const char* query;
    // Need not match exactly: "blue bottle" takes the request's capitals, and "Museum Modern Art"
    // regains its "of". A word like "big" between the parts prevents the match. "Blue Bottle"
    // stays short when "Coffee" follows, since a further name word is not an extension.
    const char* value;
    // Equal to the value wherever it cannot be found in the request, including an empty request
    // and a value without word characters.
    const char* expected;
  } cases[] = {
      {"directions to Blue Bottle Coffee, Oakland please", "Blue Bottle Coffee",
       "Blue Bottle Coffee, Oakland"},
      {"directions to Blue Bottle Coffee, Oakland please", "Blue Bottle", "Blue Bottle"},
      {"directions to Blue Bottle, San Francisco please", "blue bottle",
       "Blue Bottle, San Francisco"},
      {"meet at Joe's Pizza in Brooklyn at 7pm", "Joe's Pizza", "Joe's Pizza in Brooklyn"},
      {"the cafe near the station", "cafe", "cafe"},
      {"show me the bakery located at 5 Main St", "bakery", "bakery 5 Main St"},
      {"the shop at 12 rue de la Paix", "shop", "shop at 12 rue de la Paix"},
      {"take me to the Museum of Modern Art now", "Museum Modern Art", "Museum of Modern Art"},
      {"meet me at 'Tartine' bakery cafe tomorrow", "Tartine", "Tartine bakery cafe"},
      {"show the Louvre on the map", "Louvre", "Louvre"},
      {"go to Paris. In the morning", "Paris", "Paris"},
      {"meet at the Cafe at 5 today", "Cafe", "Cafe"},  // "at 5" is a time
      {"dinner at Nopa, Monday", "Nopa", "Nopa"},
      {"meet at the office at J Street", "office", "office"},  // an initial starts no address
      {"book a taxi to 42 Elm St, Springfield, for two", "42 Elm St", "42 Elm St, Springfield"},
      {"weather for Lyon, France tomorrow", "Lyon", "Lyon, France"},
      {"go to the park", "Central Park", "Central Park"},
      {"Blue big Bottle", "Blue Bottle", "Blue Bottle"},
      {"anything", "!!!", "!!!"},
      {"", "Blue Bottle", "Blue Bottle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.value);
    EXPECT_EQ(clean_location_value(c.value, c.query), c.expected);
  }
}

// "from" and "to" phrases fill the route in either order, without the article and with at most
// five words, so "Hall" is cut from the long station name. Times, bare numbers and single letters
// are no places, and equal ends fill neither side. With two destinations the later one wins: "to
// the bank and then to the park" gives "park". A comma or full stop ends the phrase, which leaves
// nothing for "to the. mall".
TEST(RecoverPickupDropoff, Examples) {
  const ToolCatalog catalog = build_catalog(kPlaceTools);
  const struct {
    const char* query;
    const char* tool;
    // A value already present stays if the request says it, as "Airport" does. The unsaid "Main
    // Station" is replaced, but the number 5 is not text and is left alone.
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"pick me up from the airport and drop me at Union Square", "book_ride", "{}",
       R"({"Pickup_Location":"airport","destination":"Union Square"})"},
      {"pick me up from the airport and drop me at Union Square", "book_ride",
       R"({"Pickup_Location":"Airport"})",
       R"({"Pickup_Location":"Airport","destination":"Union Square"})"},
      {"pick me up from the airport and drop me at Union Square", "book_ride",
       R"({"Pickup_Location":"Main Station","destination":5})",
       R"({"Pickup_Location":"airport","destination":5})"},
      {"from 5pm to 7pm", "book_ride", "{}", "{}"},
      {"from 9:30 to 11AM", "book_ride", "{}", "{}"},
      {"from Union Square to union square", "book_ride", "{}", "{}"},
      {"I need to get to the airport from work", "book_ride", "{}",
       R"({"Pickup_Location":"work","destination":"airport"})"},
      {"from A to B", "book_ride", "{}", "{}"},
      {"from 123 to 4567", "book_ride", "{}", "{}"},
      {"take me to Oakland, then home", "book_ride", "{}", R"({"destination":"Oakland"})"},
      {"go to the Grand Central Station North Exit Hall", "book_ride", "{}",
       R"({"destination":"Grand Central Station North Exit"})"},
      {"go to the bank and then to the park", "book_ride", "{}", R"({"destination":"park"})"},
      {"pickup at the hotel lobby", "book_ride", "{}", R"({"Pickup_Location":"hotel lobby"})"},
      {"drop off at the mall", "book_ride", "{}", R"({"destination":"mall"})"},
      {"to the. mall", "book_ride", "{}", "{}"},
      {"pick me up from the airport", "find_place", "{}", "{}"},
      {"pick me up from the airport", "no_such_tool", "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue arguments = parse_json(c.arguments);
    ASSERT_EQ(arguments.kind, JsonKind::Object);
    // The last two rows must change nothing: find_place declares no pickup or destination
    // property, and no_such_tool is not in the catalog.
    recover_pickup_dropoff(arguments, c.query, squash(c.query), catalog, c.tool);
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

// Each long request repeats a pattern that offers a pass thousands of starting points, so work
// that grows with the square of the length would show up as a very slow test.
TEST(PlacePasses, BadInput) {
  const ToolCatalog catalog = build_catalog(kPlaceTools);
  std::string articles;  // every "the" anchors a value "the x"
  while (articles.size() < 100000) articles += "the ";
  // Repeats a connector followed by a time, which must never count as an address.
  std::string times;
  while (times.size() < 100000) times += "at 5 ";
  // Gives 6250 route words of each kind, each followed by an article and no place.
  std::string routes;
  while (routes.size() < 100000) routes += "from the to the ";
  // Six bytes a round, 16667 rounds, 100002 bytes: one unbroken chain of comma parts.
  std::string commas;
  while (commas.size() < 100000) commas += "Blue, ";
  // Puts route and connector words next to broken UTF-8, so that phrase borders fall on incomplete
  // sequences.
  const std::string invalid = "\xC3 to \xE2\x80 Blue\xE2\x80\x99 \xFF at \xC2";

  // "x" does not occur in the request, so after the many failed attempts the value must come back
  // unchanged.
  EXPECT_EQ(clean_location_value("the x", articles), "the x");
  std::string articles_value;  // every anchor walks over many value words
  for (int i = 0; i < 60; ++i) articles_value += "the ";
  articles_value += "x";
  EXPECT_EQ(clean_location_value(articles_value, articles), articles_value);
  std::string long_value = "Blue";  // found in the request, but longer than any place name
  for (int i = 0; i < 64; ++i) long_value += " Blue";
  // This value of 65 words comes back as it was, whereas the single "Blue" two checks below is
  // extended.
  EXPECT_EQ(clean_location_value(long_value, commas), long_value);
  EXPECT_EQ(clean_location_value("5", times), "5");
  // The extension runs through the whole chain and drops only the final comma and blank: 100002 -
  // 2 = 100000 bytes.
  EXPECT_EQ(clean_location_value("Blue", commas).size(), 100000u);
  for (const std::string& query : {articles, times, routes, commas, invalid}) {
    // "the" and "at" are themselves connecting words and occur over and over in these requests,
    // which makes the search for a mergeable pair as long as possible.
    JsonValue calls = parse_json(array_of(
        {place_call("find_place", "location", "the"), place_call("find_place", "location", "at")}));
    merge_split_locations(calls, query, catalog, nullptr);
    EXPECT_EQ(calls.kind, JsonKind::Array);
    // A fresh empty object for each request, so both route members are open and the pass has to
    // search for both.
    JsonValue arguments = parse_json("{}");
    recover_pickup_dropoff(arguments, query, squash(query), catalog, "book_ride");
    EXPECT_EQ(arguments.kind, JsonKind::Object);
    // The results of these two calls are not compared; they only have to return. The value ends in
    // a cut sequence, so the value side meets broken UTF-8 too.
    clean_location_value("Blue \xE2\x80", query);
    clean_located_phrase(query);
  }
  // A single call that is not wrapped in an array must come back untouched.
  JsonValue not_array = parse_json(R"({"name":"find_place"})");
  merge_split_locations(not_array, "find it", catalog, nullptr);
  EXPECT_EQ(to_json_text(not_array), R"({"name":"find_place"})");
  JsonValue not_object = parse_json("[1]");
  // The squashed text is written out by hand and has to match the request beside it. The request
  // names both ends of a route, so only the kind of the value keeps the pass from acting.
  recover_pickup_dropoff(not_object, "from home to work", "fromhometowork", catalog, "book_ride");
  EXPECT_EQ(to_json_text(not_object), "[1]");
}

}  // namespace
}  // namespace brisel
