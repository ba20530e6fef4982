// Place values cut short get the words that go on naming the place.

#include "grounding/place_names.h"

#include <gtest/gtest.h>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// The value grows by the query words directly after it, at most three, so "Leeds A B C D E" stops
// at "C". Capitalised words qualify, and so do lower-case ones that name a kind of place, such as
// "station". A comma ends the name, as do words like "Tomorrow" and "Please" despite their
// capital.
TEST(CompletePlaceName, TakesTheWordsThatGoOnNamingThePlace) {
  // "mode" lists "Leeds" among its values, so its row shows that a listed value is not extended
  // even when the query goes on. "note" does not name a place.
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"go","parameters":{"type":"object","properties":{"destination":{"type":"string"},)"
      R"("room":{"type":"string"},"mode":{"type":"string","enum":["walk","Leeds"]},)"
      R"("note":{"type":"string"}}}}])");
  const struct {
    const char* query;
    const char* arguments;
    // The result takes the spelling of the query, so "marina" comes back as "Marina Leviathan
    // Airport".
    const char* expected;
  } cases[] = {
      {"take me to Leeds station", R"({"destination":"Leeds"})",
       R"({"destination":"Leeds station"})"},
      {"Add Leeds General Infirmary as a stop", R"({"destination":"Leeds"})",
       R"({"destination":"Leeds General Infirmary"})"},
      {"music in the Marina Leviathan Airport now", R"({"room":"marina"})",
       R"({"room":"Marina Leviathan Airport"})"},
      {"take me to Leeds Tomorrow", R"({"destination":"Leeds"})", R"({"destination":"Leeds"})"},
      {"take me to Leeds Please", R"({"destination":"Leeds"})", R"({"destination":"Leeds"})"},
      {"take me to Leeds, Station Road", R"({"destination":"Leeds"})",
       R"({"destination":"Leeds"})"},
      {"to Leeds A B C D E", R"({"destination":"Leeds"})", R"({"destination":"Leeds A B C"})"},
      {"TAKE ME TO LEEDS STATION", R"({"destination":"LEEDS"})",
       R"({"destination":"LEEDS STATION"})"},  // in capitals, only words naming a kind of place
      {"TAKE ME TO LEEDS GENERAL", R"({"destination":"LEEDS"})", R"({"destination":"LEEDS"})"},
      {"put on some jazz in the garden room", R"({"room":"garden"})",
       R"({"room":"garden room"})"},                                            // a part of a home
      {"walk to Leeds Station", R"({"mode":"Leeds"})", R"({"mode":"Leeds"})"},  // listed values
      {"note Leeds Station", R"({"note":"Leeds"})", R"({"note":"Leeds"})"},     // no place
      {"take me to York", R"({"destination":"Leeds"})", R"({"destination":"Leeds"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue arguments = parse_json(c.arguments);
    complete_place_name(arguments, c.query, catalog, nullptr, "go");
    EXPECT_EQ(to_json_text(arguments), c.expected);
  }
}

}  // namespace
}  // namespace brisel
