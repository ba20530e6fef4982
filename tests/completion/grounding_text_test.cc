// What the model reads of a user's input written in capitals.

#include "completion/grounding_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brisel {
namespace {

TEST(FoldedShouting, OnlyInputWrittenInCapitals) {
  const struct {
    const char* input;
    const char* folded;  // empty: read as written
  } cases[] = {
      {"SWITCH TO COOLING AT 11 DEGREES.", "switch to cooling at 11 degrees."},
      {"CALL ÓLAFUR NOW", "call Ólafur now"},  // other scripts' letters stay as written
      {"Switch to cooling", ""},
      {"SWITCH TO COOLINg", ""},
      {"OK 21", ""},  // too few capitals to be shouting
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(folded_shouting(c.input), c.folded);
  }
}

}  // namespace
}  // namespace brisel
