// Message bodies cut short run on to the end of the request, and only then.

#include "grounding/message_tail.h"

#include <gtest/gtest.h>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

TEST(ExtendMessageTails, ShortFreeTailsOnly) {
  // Only "body" is a message here. The name in "call" is free text too, and the last case shows
  // that it does not grow when the request goes on after it.
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"send","parameters":{"type":"object","properties":{"to":{"type":"string"},)"
      R"("body":{"type":"string"},"tone":{"type":"string","enum":["warm","dry"]}}}},)"
      R"({"name":"call","parameters":{"type":"object","properties":{"name":{"type":"string"}}}}])");
  // Wraps a body in a full call with the same recipient, so input and expected output differ only
  // in the body.
  auto send = [](const char* body) {
    return std::string(R"([{"name":"send","arguments":{"to":"Mum","body":")") + body + "\"}}]";
  };
  // The body must occur in the request, and what follows it decides. "partway revo" ends inside a
  // word, so the word is finished to "revocation", and the question mark and the courtesies after
  // it stay out. A closing quote, a joining word, a time or a value used by another call keeps the
  // body as it was.
  const struct {
    const char* what;
    const char* query;
    std::string calls;
    std::string expected;
  } cases[] = {
      {"a word left", "text Mum and say I've landed safely", send("I've landed"),
       send("I've landed safely")},
      {"courtesies stay out", "text Mum I've landed safely, thanks a lot!", send("I've landed"),
       send("I've landed safely")},
      {"a word cut", "text Mum that partway revocation? thanks now", send("partway revo"),
       send("partway revocation")},
      {"a quoted body ends at its quote", "text Mum \"on my way\" for me", send("on my way"),
       send("on my way")},
      {"whole already", "text Mum on my way please", send("on my way"), send("on my way")},
      {"a joining word starts another request", "text Mum hi and call Ben", send("hi"), send("hi")},
      {"a time is another argument's", "text Mum hello at 5pm", send("hello"), send("hello")},
      {"too long a tail", "text Mum hi see you at the big red house", send("hi"), send("hi")},
      {"not copied", "text Mum hi there", send("hello"), send("hello")},
      {"another call's value", "text Mum hi Ben",
       R"([{"name":"send","arguments":{"to":"Mum","body":"hi"}},{"name":"call","arguments":{"name":"Ben"}}])",
       R"([{"name":"send","arguments":{"to":"Mum","body":"hi"}},{"name":"call","arguments":{"name":"Ben"}}])"},
      {"not a body", "call Mum at home now", R"([{"name":"call","arguments":{"name":"Mum"}}])",
       R"([{"name":"call","arguments":{"name":"Mum"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue calls = parse_json(c.calls);
    // Works on the list of calls as a whole and not on one call, since a word after the body may
    // belong to another call, as Ben does above.
    extend_message_tails(calls, c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls), c.expected);
  }
}

TEST(DropClosingCourtesies, OnlyAtTheEndOfTheRequest) {
  // One of the allowed moods ends in "please", which shows that a value from a fixed list is kept
  // even when it looks like a courtesy.
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"play","parameters":{"type":"object","properties":{"query":{"type":"string"},)"
      R"("mood":{"type":"string","enum":["calm please","loud"]},"level":{"type":"integer"}}}}])");
  // The value has to end where the request ends, apart from punctuation: "Gold, thank you so much"
  // loses its courtesy and the comma before it. "thanks please" would leave nothing, so it stays.
  // "blues thanks" is not in the request, so it is not trimmed although both end in "thanks".
  const struct {
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"put on morning euphoria thanks", R"({"query":"morning euphoria thanks"})",
       R"({"query":"morning euphoria"})"},
      {"play Gold, thank you so much!", R"({"query":"Gold, thank you so much"})",
       R"({"query":"Gold"})"},
      {"play All Right Now", R"({"query":"All Right Now"})", R"({"query":"All Right Now"})"},
      {"play thanks please", R"({"query":"thanks please"})", R"({"query":"thanks please"})"},
      {"play Please Me please now", R"({"query":"Please Me please"})",
       R"({"query":"Please Me please"})"},  // the request goes on: not its closing words
      {"play calm please", R"({"mood":"calm please"})", R"({"mood":"calm please"})"},
      {"play jazz thanks", R"({"query":"blues thanks"})", R"({"query":"blues thanks"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The arguments are wrapped in a call here, and the expected text is wrapped the same way
    // below, so a case spells out only what can change.
    JsonValue calls =
        parse_json(std::string(R"([{"name":"play","arguments":)") + c.arguments + "}]");
    drop_closing_courtesies(calls, c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls),
              std::string(R"([{"name":"play","arguments":)") + c.expected + "}]");
  }
}

TEST(ExtendCutSentences, UpToWhatFollowsTheValue) {
  // "kind" allows both "a" and "a b", so extending it would give another valid value; the last
  // case shows that it is still left alone.
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"event","parameters":{"type":"object","properties":{"title":{"type":"string"},)"
      R"("date":{"type":"string"},"kind":{"type":"string","enum":["a","a b"]}}}}])");
  // The title grows up to what follows it in the request: a date, a closing phrase such as "in my
  // calendar", a joining word or a courtesy. Letter case is ignored in the search, and the title
  // keeps its own: "Shiss youngsters" is found as "shiss youngsters" and gains "bryx plan". Unlike
  // a message body, a title that stops inside a word is not completed, so "the party" does not
  // become "the partyx".
  const struct {
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"tomorrow settled zeepleest traxluth on 2026-11-14",
       R"({"title":"tomorrow settled zeepleest"})",
       R"({"title":"tomorrow settled zeepleest traxluth"})"},
      {"put shiss youngsters bryx plan in my calendar", R"({"title":"Shiss youngsters"})",
       R"({"title":"Shiss youngsters bryx plan"})"},
      {"book quiz night, then text Bo", R"({"title":"quiz"})", R"({"title":"quiz night"})"},
      {"book quiz night thanks", R"({"title":"quiz"})", R"({"title":"quiz night"})"},
      {"book swimming lessons in the calendar", R"({"title":"swimming lessons"})",
       R"({"title":"swimming lessons"})"},
      {"book gym tomorrow at 7", R"({"title":"gym"})", R"({"title":"gym"})"},  // a date
      {"book a b c d e f on Monday", R"({"title":"a"})", R"({"title":"a"})"},  // too many words
      {"book lunch Sam on Monday", R"({"title":"lunch","date":"Sam"})",
       R"({"title":"lunch","date":"Sam"})"},  // another value
      {"book the partyx on Monday", R"({"title":"the party"})", R"({"title":"the party"})"},
      {"book a b", R"({"kind":"a"})", R"({"kind":"a"})"},  // not a sentence of the user's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue calls =
        parse_json(std::string(R"([{"name":"event","arguments":)") + c.arguments + "}]");
    // The date argument is part of the same call, and its value also limits the title: with "Sam"
    // as the date, "lunch" may not take that word.
    extend_cut_sentences(calls, c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls),
              std::string(R"([{"name":"event","arguments":)") + c.expected + "}]");
  }
}

TEST(DropMannerWords, HowToPlayIsNotWhatToPlay) {
  // "query" says what to play and "body" is a message, so the same closing word can be dropped
  // from one and must be kept in the other.
  const ToolCatalog catalog = build_catalog(
      R"([{"name":"play","parameters":{"type":"object","properties":{"query":{"type":"string"},)"
      R"("body":{"type":"string"}}}}])");
  // "quietly" goes even though the request continues after it, but "on" goes only when the request
  // says "put" and the word is its end. "Turn It On" after "play" is therefore a title. A query
  // that is nothing but a manner word stays, since dropping it would leave an empty value.
  const struct {
    const char* query;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"play Debussy quietly, like volume 2", R"({"query":"Debussy quietly"})",
       R"({"query":"Debussy"})"},
      {"put some Stormzy on", R"({"query":"Stormzy on"})", R"({"query":"Stormzy"})"},
      {"play Turn It On", R"({"query":"Turn It On"})", R"({"query":"Turn It On"})"},  // no "put"
      {"put Carry On on now", R"({"query":"Carry On"})", R"({"query":"Carry On"})"},  // not the end
      {"play softly", R"({"query":"softly"})", R"({"query":"softly"})"},  // nothing left
      {"tell her I sang softly", R"({"body":"I sang softly"})", R"({"body":"I sang softly"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    JsonValue calls =
        parse_json(std::string(R"([{"name":"play","arguments":)") + c.arguments + "}]");
    drop_manner_words(calls, c.query, catalog, nullptr);
    EXPECT_EQ(to_json_text(calls),
              std::string(R"([{"name":"play","arguments":)") + c.expected + "}]");
  }
}

TEST(ExtendMessageTails, HostileInput) {
  // No tool is declared, so "x" is unknown to the catalog and the functions have to manage without
  // its parameters.
  const ToolCatalog catalog = build_catalog("[]");
  // The body "hi" occurs tens of thousands of times in this request, so work that grew with the
  // square of its length would show as a very slow test.
  std::string query = "text Mum hi";
  while (query.size() < 200000) query += " hi";
  // Next to a normal call stand a number and an object whose arguments are a list; both must be
  // passed over and written back unchanged.
  JsonValue calls = parse_json(R"([{"name":"x","arguments":{"body":"hi"}},7,{"arguments":[]}])");
  extend_message_tails(calls, query, catalog, nullptr);
  EXPECT_EQ(to_json_text(calls), R"([{"name":"x","arguments":{"body":"hi"}},7,{"arguments":[]}])");
  // The opposite case: one real word is left after the body, followed by nearly 200000 bytes of
  // courtesies.
  std::string thanks = "text Mum hi there";
  while (thanks.size() < 200000) thanks += " thanks";
  JsonValue polite = parse_json(R"([{"name":"x","arguments":{"body":"hi"}}])");
  extend_message_tails(polite, thanks, catalog, nullptr);  // courtesies cost their length once
  // The courtesies do not count towards the length of the tail, or this one would be too long and
  // "there" would not be added.
  EXPECT_EQ(to_json_text(polite), R"([{"name":"x","arguments":{"body":"hi there"}}])");
  // The other three functions get the same long request and the same odd elements, and one
  // comparison after them covers all three, since a change by any of them would remain in the
  // list.
  drop_closing_courtesies(calls, query, catalog, nullptr);
  extend_cut_sentences(calls, query, catalog, nullptr);
  drop_manner_words(calls, query, catalog, nullptr);
  EXPECT_EQ(to_json_text(calls), R"([{"name":"x","arguments":{"body":"hi"}},7,{"arguments":[]}])");
  // An object in place of the list is left as it is, even though its body could have been extended
  // from the request.
  JsonValue not_list = parse_json(R"({"body":"hi"})");
  extend_message_tails(not_list, "hi there", catalog, nullptr);
  EXPECT_EQ(to_json_text(not_list), R"({"body":"hi"})");
}

}  // namespace
}  // namespace brisel
