// Later calls of a tool that add nothing the user said.

#include "grounding/repeated_calls.h"

#include <gtest/gtest.h>

#include "grounding/text_forms.h"
#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// A later call goes only if the query supports nothing new in it. With "Ok 19 degrees in cool" the
// second call has 19.3, which was not said, and a mode the first call already has, so it is
// dropped. In "19 in the day and 16 at night" the 16 was said, so both calls stay.
TEST(DropGarbledRepeats, OnlyRepeatsWithNothingSaid) {
  // The mode has listed values and day is a plain string, so the table can compare an enum choice,
  // a date and copied text. A date such as 2025-03-13 never appears literally in the query, and
  // that alone must not make its call a repeat.
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"heat","parameters":{"type":"object","properties":{"temperature":{"type":"number"},)"
      R"("mode":{"type":"string","enum":["heat","cool","auto"]}}}},)"
      R"({"name":"send","parameters":{"type":"object","properties":{"to":{"type":"string"},)"
      R"("body":{"type":"string"},"day":{"type":"string"}}}}])");
  const struct {
    const char* query;
    const char* calls;
    // Where nothing is dropped this equals the input. That covers "twenty and twenty one", where
    // the query has no digits to check against, and the last row, where two heat entries without
    // an arguments object must survive beside a bare 7.
    const char* expected;
  } cases[] = {
      {"Ok 19 degrees in cool",
       R"([{"name":"heat","arguments":{"temperature":19,"mode":"cool"}},{"name":"heat","arguments":{"temperature":19.3,"mode":"cool"}}])",
       R"([{"name":"heat","arguments":{"temperature":19,"mode":"cool"}}])"},
      {"thermostat 20 on auto",  // a subset of the call before
       R"([{"name":"heat","arguments":{"temperature":20,"mode":"auto"}},{"name":"heat","arguments":{"temperature":20}}])",
       R"([{"name":"heat","arguments":{"temperature":20,"mode":"auto"}}])"},
      {"19 in the day and 16 at night",
       R"([{"name":"heat","arguments":{"temperature":19}},{"name":"heat","arguments":{"temperature":16}}])",
       R"([{"name":"heat","arguments":{"temperature":19}},{"name":"heat","arguments":{"temperature":16}}])"},
      {"heat then cool",  // listed values differ: each was said
       R"([{"name":"heat","arguments":{"mode":"heat"}},{"name":"heat","arguments":{"mode":"cool"}}])",
       R"([{"name":"heat","arguments":{"mode":"heat"}},{"name":"heat","arguments":{"mode":"cool"}}])"},
      {"tell Olga we know all about the habits",
       R"([{"name":"send","arguments":{"to":"Olga","body":"we know all about the habits"}},)"
       R"({"name":"send","arguments":{"to":"Olga","body":"we know all about the type"}}])",
       R"([{"name":"send","arguments":{"to":"Olga","body":"we know all about the habits"}}])"},
      {"text Ann and Bob hi",
       R"([{"name":"send","arguments":{"to":"Ann","body":"hi"}},{"name":"send","arguments":{"to":"Bob","body":"hi"}}])",
       R"([{"name":"send","arguments":{"to":"Ann","body":"hi"}},{"name":"send","arguments":{"to":"Bob","body":"hi"}}])"},
      {"text Ann hi today and tomorrow",  // dates are a declared form, not a copy
       R"([{"name":"send","arguments":{"to":"Ann","day":"2025-03-12"}},{"name":"send","arguments":{"to":"Ann","day":"2025-03-13"}}])",
       R"([{"name":"send","arguments":{"to":"Ann","day":"2025-03-12"}},{"name":"send","arguments":{"to":"Ann","day":"2025-03-13"}}])"},
      {"twenty and twenty one",  // numbers in words: any number may be said
       R"([{"name":"heat","arguments":{"temperature":20}},{"name":"heat","arguments":{"temperature":21}}])",
       R"([{"name":"heat","arguments":{"temperature":20}},{"name":"heat","arguments":{"temperature":21}}])"},
      {"x", R"([7,{"name":"heat"},{"name":"heat","arguments":[]}])",
       R"([7,{"name":"heat"},{"name":"heat","arguments":[]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue calls = parse_json(c.calls);
    // The query goes in twice, squashed and as typed, and both must come from the same text. The
    // list is edited in place, so the result is read from calls afterwards.
    drop_garbled_repeats(calls, squash(c.query), c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

}  // namespace
}  // namespace brisel
