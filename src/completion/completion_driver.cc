/*
 * Runs one user input or tool result as a turn and hands the outcome over to be written as the
 * result document. Without retrieval the input is tokenised and run directly. With retrieval the
 * tools are ranked first, and the turn then continues the cache as it is, swaps the tools block
 * inside it, or rebuilds it from the prefix. All paths share the Conversation, whose position,
 * history tokens, block length and last selection have to change together.
 */
#include "completion/completion_driver.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "completion/grounding_text.h"
#include "completion/tool_ranking.h"
#include "completion/turn_decoding.h"
#include "completion/turn_result.h"
#include "conversation/conversation.h"
#include "conversation/prompt_layout.h"
#include "conversation/tool_declarations.h"
#include "conversation/trigger_rules.h"
#include "grounding/exclusions.h"
#include "inference/forward.h"
#include "model/model.h"

namespace brisel {
namespace {

constexpr int32_t kMaxBlockSwaps = 2;  // swaps 0, 1 and 2 allow one more cheap replacement

// The document's error for a tool whose declaration leaves the turn no room.
std::string no_room_text(const Conversation& c, const std::string& tool_text, int64_t block_length,
                         int64_t limit) {
  // A text longer than 319 bytes is cut here, so a very long tool name can push the token counts
  // out of the message.
  char message[320];
  std::snprintf(message, sizeof message,
                "turn does not fit the model context: the tools block for %s is %lld tokens, "
                "model context is %lld tokens",
                declared_tool_name(c.tool_entries, tool_text_name(tool_text)).c_str(),
                static_cast<long long>(block_length), static_cast<long long>(limit));
  return message;
}

int32_t retrieval_turn(Model& model, Conversation& c, std::string_view input, int32_t budget,
                       bool is_tool_result, TurnOutcome& outcome) {
  const Tokenizer& tokenizer = model.tokenizer();
  const int64_t limit = model.config().max_positions;
  const TurnKind kind = is_tool_result             ? TurnKind::ToolResult
                        : c.history_tokens.empty() ? TurnKind::ContinueUserTurn
                                                   : TurnKind::NewUserTurn;
  std::vector<int32_t> turn = turn_tokens(tokenizer, kind, input, true, static_cast<size_t>(limit));

  std::vector<int32_t> ranked;
  // A tool result is not ranked: it stays with the tools of the call it answers.
  std::vector<int32_t> selection = c.last_selection;
  if (!is_tool_result) {
    ranked = rank_tools(model, c, input);
    selection = turn_selection(ranked);
  }
  // With the same tools and enough room, the cached block and history stay and only the new turn
  // is run. For example, position 1500, budget 256 and a 40-token turn need 1796 positions, which
  // fits a limit of 2048.
  if (!c.history_tokens.empty() && selection == c.last_selection &&
      c.position + int64_t{budget} + static_cast<int64_t>(turn.size()) <= limit) {
    outcome = run_turn(model, c, std::move(turn), budget, is_tool_result,
                       triggered_tools(c, is_tool_result));
    return outcome.generated;
  }

  // The block lists the kept tools in declaration order; when even they leave no room for the
  // turn, the lowest-scored go first. A declaration is never cut (the model cannot read half a
  // schema): when the best tool alone leaves no room for a usable turn, the turn is not run
  // and the document says so.
  std::vector<int32_t> kept_tools = selection;
  // 0 is the best tool; one missing from the ranking counts as worse than every ranked one.
  auto rank_of = [&](int32_t tool) {
    const auto it = std::find(ranked.begin(), ranked.end(), tool);
    return it - ranked.begin();
  };
  // Capped at half the context, so that a huge budget does not push out tools: with a limit of
  // 4096 and a budget of 4096, 2048 positions are reserved.
  const int64_t generation_room = std::min<int64_t>(budget, limit / 2);
  std::vector<int32_t> block;
  std::vector<std::string> texts;
  while (true) {
    texts.clear();
    for (int32_t t : kept_tools) texts.push_back(c.tool_texts[static_cast<size_t>(t)]);
    block = tools_block_tokens(tokenizer, tools_block_text(layout_markers(tokenizer), texts),
                               c.prefix_length < 2);
    const int64_t needed =
        c.prefix_length + static_cast<int64_t>(block.size()) + generation_room + 2;
    if (needed <= limit || kept_tools.size() <= 1) break;
    auto worst = std::max_element(kept_tools.begin(), kept_tools.end(),
                                  [&](int32_t a, int32_t b) { return rank_of(a) < rank_of(b); });
    kept_tools.erase(worst);
  }
  const int64_t block_length = static_cast<int64_t>(block.size());
  // Checked before the assignments to the conversation below, so a refused turn leaves its block,
  // history and position as they were.
  if (c.prefix_length + block_length + kMinTurnPositions > limit) {
    outcome.no_room =
        no_room_text(c, texts.empty() ? std::string() : texts.front(), block_length, limit);
    return 0;
  }
  // Has to precede triggered_tools below, which keeps only tools found in this compiled set.
  c.compiled_tools = compile_tools(joined_tools_text(texts));

  // The stored history starts with the previous tools block, which is dropped here: 1000 tokens
  // with a 300-token block leave 700.
  std::vector<int32_t> history(
      c.history_tokens.begin() +
          std::min<int64_t>(c.tools_block_length, static_cast<int64_t>(c.history_tokens.size())),
      c.history_tokens.end());
  // An overlong turn loses its beginning, because its end holds the marker that opens the model's
  // reply.
  const int64_t turn_room = std::max<int64_t>(1, limit - (c.prefix_length + block_length) - 1);
  if (static_cast<int64_t>(turn.size()) > turn_room) {
    turn.erase(turn.begin(), turn.end() - turn_room);
  }
  // The oldest history goes first. With limit 2048, prefix 100, budget 256, block 300 and turn 50,
  // the latest 1342 tokens may stay; a negative remainder becomes 0.
  const int64_t history_room = std::clamp<int64_t>(
      limit -
          (c.prefix_length + int64_t{budget} + block_length + static_cast<int64_t>(turn.size())),
      0, model.cache_capacity().cache_window);
  if (static_cast<int64_t>(history.size()) > history_room) {
    history.erase(history.begin(), history.end() - history_room);
  }

  const std::vector<std::string> triggered = triggered_tools(c, is_tool_result);
  // Three swaps in a row are allowed (counts 0, 1 and 2); the next change of tools, or a failed
  // relocation, falls through to the rebuild.
  if (c.block_swaps <= kMaxBlockSwaps &&
      c.forward->relocate_tail(*c.cache, c.prefix_tokens, block, history,
                               c.recurrent_snapshot ? &*c.recurrent_snapshot : nullptr)) {
    c.probes.recreate(model, &c.cache->tokens());
    c.history_tokens = block;
    c.history_tokens.insert(c.history_tokens.end(), history.begin(), history.end());
    c.position = c.prefix_length + static_cast<int32_t>(c.history_tokens.size());
    // The full selection is stored, not the trimmed kept_tools, because the next turn compares its
    // own untrimmed selection with it.
    c.last_selection = selection;
    c.tools_block_length = static_cast<int32_t>(block_length);
    ++c.block_swaps;
    outcome = run_turn(model, c, std::move(turn), budget, is_tool_result, triggered);
    return outcome.generated;
  }

  c.block_swaps = 0;
  if (!c.cache->setup(static_cast<int32_t>(limit),
                      c.prefix_length + static_cast<int32_t>(block_length))) {
    throw std::bad_alloc();
  }
  c.probes.recreate(model, &c.cache->tokens());
  std::vector<float> unused;
  if (!c.forward->run_tokens(*c.cache, 0, c.prefix_tokens, LogitsRequest::none(), unused,
                             &c.probes)) {
    throw std::bad_alloc();
  }
  // Taken while the cache holds the prefix alone, before any block token, so later swaps can start
  // from that state.
  c.recurrent_snapshot = c.cache->snapshot();
  c.position = c.prefix_length;
  c.history_tokens.clear();
  c.last_selection = selection;
  c.tools_block_length = static_cast<int32_t>(block_length);
  // The cache now holds nothing after the prefix, so block, remaining history and turn are run as
  // one sequence.
  std::vector<int32_t> tokens = block;
  tokens.insert(tokens.end(), history.begin(), history.end());
  tokens.insert(tokens.end(), turn.begin(), turn.end());
  outcome = run_turn(model, c, std::move(tokens), budget, is_tool_result, triggered, block.size());
  return outcome.generated;
}

}  // namespace

// Reads c.last_input and c.compiled_tools, so both must already belong to the current turn.
std::vector<std::string> triggered_tools(const Conversation& c, bool is_tool_result) {
  if (is_tool_result || c.trigger_rules.empty() || c.last_input.empty() ||
      query_is_negated(c.last_input)) {
    return {};
  }
  return callable_triggered(find_triggered(c.trigger_rules, c.last_input), c.compiled_tools);
}

// is_tool_result is a copy, so it keeps its value even when the caller passes the same flag as
// awaiting_tool_result, which is overwritten at the end.
int32_t complete_turn(Model& model, Conversation& c, std::string_view input, int32_t budget,
                      bool is_tool_result, char* out, int32_t out_capacity,
                      bool& awaiting_tool_result) {
  extend_grounding(c, input);
  // Grounding has already received the user's original spelling. `folded` must outlive the turn
  // because `input` may point into it; an empty result leaves the input unchanged.
  const std::string folded = is_tool_result ? std::string() : folded_shouting(input);
  if (!folded.empty()) input = folded;
  TurnOutcome outcome;
  if (c.retrieval_mode) {
    retrieval_turn(model, c, input, budget, is_tool_result, outcome);
  } else {
    const TurnKind kind = is_tool_result ? TurnKind::ToolResult
                          : c.first_turn ? TurnKind::ContinueUserTurn
                                         : TurnKind::NewUserTurn;
    c.first_turn = false;
    std::vector<int32_t> tokens = turn_tokens(model.tokenizer(), kind, input, false,
                                              static_cast<size_t>(model.config().max_positions));
    outcome = run_turn(model, c, std::move(tokens), budget, is_tool_result,
                       triggered_tools(c, is_tool_result));
  }
  // Also reached when retrieval refused the turn, so that its no_room text can get into the
  // document.
  write_turn_result(model, c, outcome, is_tool_result, out, out_capacity, awaiting_tool_result);
  return outcome.generated;
}

}  // namespace brisel
