// Conversation set-up and reset: tools, triggers, retrieval decision, context text, and the
// static prefix prefilled once (or reused) with snapshots for later turns and resets.

#include "conversation/conversation_init.h"

#include <cstdio>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conversation/context_text.h"
#include "conversation/conversation.h"
#include "conversation/prompt_layout.h"
#include "conversation/tool_declarations.h"
#include "conversation/tool_index.h"
#include "conversation/trigger_rules.h"
#include "inference/forward.h"
#include "json/canonical_json.h"
#include "json/json_parser.h"
#include "model/model.h"
#include "probes/embedding.h"

namespace brisel {
namespace {

// Turns the caller's context and tool list into a conversation whose static prefix has already
// been run through the model. init_conversation normalizes the tools, chooses retrieval mode,
// checks token budgets and builds the tool index, all in locals, before prefill_prefix changes the
// live cache. The snapshots taken right after the prefill are what reset_conversation returns to,
// so they must exist before a turn extends the cache. An init with an unchanged prefix text skips
// the prefill and relies on that same reset.
constexpr size_t kRetrievalThreshold = 6;  // tools from which retrieval mode starts
constexpr int kPerTurnTools = 5;

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// In retrieval mode each tool must fit alone beside the prefix and a usable turn; a tool that
// cannot would have to be cut, so init refuses it by name.
bool tools_fit_alone(const Tokenizer& tokenizer, const LayoutMarkers& markers,
                     const std::vector<std::string>& tool_texts,
                     const std::vector<ToolEntry>& entries, int64_t prefix_length, int64_t limit,
                     std::string& error) {
  for (const std::string& text : tool_texts) {
    // A prefix shorter than two tokens is only the beginning-of-sequence id, so the block is then
    // the first text and takes the optional leading space marker, which can change its length.
    const std::vector<int32_t> block = tools_block_tokens(
        tokenizer, tools_block_text(markers, std::span<const std::string>(&text, 1)),
        prefix_length < 2);
    const int64_t length = static_cast<int64_t>(block.size());
    // A sum equal to the limit still fits: with a prefix of 100 and a limit of 1024, a block of
    // 860 tokens passes (100 + 860 + 64 = 1024) and one of 861 is refused.
    if (prefix_length + length + kMinTurnPositions <= limit) continue;
    char message[256];
    std::snprintf(message, sizeof message,
                  "brisel_init context budget exceeded: tool %s is %lld tokens, model context "
                  "is %lld tokens with %lld for the static prefix; shorten its declaration",
                  declared_tool_name(entries, tool_text_name(text)).c_str(),
                  static_cast<long long>(length), static_cast<long long>(limit),
                  static_cast<long long>(prefix_length));
    error = message;
    return false;
  }
  return true;
}

// Starts the conversation's cache for a new prefix and runs it; the snapshots taken after it
// are what reset returns to.
void prefill_prefix(Model& model, Conversation& c, const std::vector<int32_t>& tokens,
                    int32_t pinned) {
  // The cache and workspace are created once and kept across inits; setup below prepares the cache
  // again for each new prefix.
  if (!c.cache) c.cache = std::make_unique<KvCache>(make_cache(model));
  if (!c.forward) c.forward = std::make_unique<Forward>(model);
  if (!c.cache->setup(static_cast<int32_t>(model.config().max_positions), pinned)) {
    throw std::bad_alloc();
  }
  // The probes receive a pointer to the cache's token list, so the KvCache object has to stay in
  // place while they use it.
  c.probes.recreate(model, &c.cache->tokens());
  std::vector<float> unused;
  if (!c.forward->run_tokens(*c.cache, 0, tokens, LogitsRequest::none(), unused, &c.probes)) {
    throw std::bad_alloc();
  }
}

}  // namespace

// Elements are appended to `out` as they are read, so a failure can leave the earlier ones there
// and the caller must discard them. "[]" succeeds with nothing appended, while text after the
// closing bracket makes the result false.
bool split_tool_texts(std::string_view text, std::vector<std::string>& out) {
  size_t pos = 0;
  auto skip = [&] {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  };
  skip();
  if (pos >= text.size() || text[pos] != '[') return false;
  ++pos;
  skip();
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
  } else {
    while (true) {
      std::string value;
      skip();
      if (!scan_json_value(text, pos, value)) return false;
      out.push_back(std::move(value));
      skip();
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < text.size() && text[pos] == ']') {
        ++pos;
        break;
      }
      return false;
    }
  }
  skip();
  return pos == text.size();
}

int32_t init_conversation(Model& model, Conversation& c, std::string_view context,
                          std::string_view tools_json, std::string_view tool_cache_path,
                          ToolIndex& index, std::string& error) {
  const Tokenizer& tokenizer = model.tokenizer();

  const std::string minified = minify_json(tools_json);
  NormalizedTools tools = normalize_tools(minified);
  // Triggers are compiled from the minified input, not from tools.text, because normalize_tools
  // removes the "triggers" members from its output.
  std::vector<TriggerRule> triggers = compile_trigger_rules(minified, tools.entries);

  std::vector<std::string> tool_texts;
  bool retrieval = false;
  // The order of the tests matters: the list is split only when an embedding head exists, and its
  // size counts only after a complete split. Five tools stay in the prefix; six switch to
  // retrieval.
  if (!tools.text.empty() && model.probe_head(HeadCode::Embedding) != nullptr &&
      split_tool_texts(tools.text, tool_texts) && tool_texts.size() >= kRetrievalThreshold) {
    retrieval = true;
  }
  // Also drops elements left by a split that failed halfway or by a list below the threshold.
  if (!retrieval) tool_texts.clear();

  const std::string context_text = build_context_text(context);
  const LayoutMarkers markers = layout_markers(tokenizer);
  // In retrieval mode this text holds no tools, so a new tool list with the same context can still
  // reuse the prefilled prefix.
  const std::string prefix_text = static_prefix_text(markers, context_text, tools.text, retrieval);
  const int64_t limit = model.config().max_positions;

  // The same prefix again: its cache entries stay, and the reset below restores the states.
  const bool reuse = c.initialised && prefix_text == c.prefix_text;
  std::vector<int32_t> tokens;
  int64_t n = c.prefix_length;
  if (!reuse) {
    tokens = static_prefix_tokens(tokenizer, context_text, tools.text, retrieval);
    n = static_cast<int64_t>(tokens.size());
    // A prefix that exactly fills the context is refused too, since no position would remain for a
    // turn.
    if (n >= limit) {
      char message[256];
      std::snprintf(message, sizeof message,
                    "brisel_init context budget exceeded: static prefix is %lld tokens, model "
                    "context is %lld tokens; reduce system/tools JSON or declare more than %d "
                    "tools to enable per-turn retrieval",
                    static_cast<long long>(n), static_cast<long long>(limit), kPerTurnTools);
      error = message;
      return -1;
    }
  }
  if (retrieval &&
      !tools_fit_alone(tokenizer, markers, tool_texts, tools.entries, n, limit, error)) {
    return -1;
  }

  std::vector<std::vector<float>> tool_vectors;
  uint32_t dimension = 0;
  std::optional<ToolIndex> new_index;  // committed only when the init succeeds
  if (retrieval) {
    const int32_t cap = model.cache_capacity().cache_window;
    // Embedding runs on its own workspace, so the one held by the conversation is not used before
    // the init is certain to proceed.
    Forward side(model);
    const uint64_t outputs = model.probe_head(HeadCode::Embedding)->layout.outputs;
    ToolIndex updated = update_tool_index(
        index, tool_texts, tool_cache_path, outputs, cap, model.fingerprint(),
        [&](std::string_view text) { return embed_text(model, side, text, cap); });
    tool_vectors = updated.vectors;
    dimension = static_cast<uint32_t>(updated.dim);
    new_index = std::move(updated);
  }

  // Up to here `c` and `index` have not been assigned to, so an early return or an exception
  // leaves the earlier conversation usable. The prefill is the step that overwrites its cache.
  if (!reuse) {
    try {
      prefill_prefix(model, c, tokens, static_cast<int32_t>(n));
    } catch (...) {
      // The cache no longer holds the earlier prefix: nothing is left to continue.
      c.initialised = false;
      c.prefix_text.clear();
      throw;
    }
    c.probes.take_prefix_snapshot();
    c.recurrent_snapshot = c.cache->snapshot();
    c.prefix_text = prefix_text;
    c.prefix_tokens = std::move(tokens);
    c.prefix_length = static_cast<int32_t>(n);
    c.initialised = true;
  }

  if (new_index) index = std::move(*new_index);
  // Must come before the next line, which moves tools.text away.
  c.compiled_tools = compile_tools(tools.text);
  c.tools_text = std::move(tools.text);
  c.tool_entries = std::move(tools.entries);
  c.trigger_rules = std::move(triggers);
  c.retrieval_mode = retrieval;
  c.tool_texts = std::move(tool_texts);
  c.tool_vectors = std::move(tool_vectors);
  c.tool_dimension = dimension;

  c.context_text = context_text;
  c.grounding_base = build_grounding_base(context_text);
  // Needed after a reused prefix as well, where the cache may still hold the tokens of earlier
  // turns.
  reset_conversation(c);
  return c.prefix_length;
}

void reset_conversation(Conversation& c) {
  if (c.initialised && c.cache) {
    c.probes.restore_prefix_snapshot();
    // Cuts the token list back to the prefix, dropping what the turns added.
    c.cache->tokens().resize(static_cast<size_t>(c.prefix_length));
    // The state is restored only if it was taken at the current prefix length; a snapshot from
    // another position would not match the tokens kept.
    if (c.recurrent_snapshot && c.recurrent_snapshot->position == c.prefix_length) {
      c.cache->restore(*c.recurrent_snapshot);
    }
  }
  // Runs without an initialised cache too: before the first init prefix_length is 0, so these
  // lines just set the starting values.
  c.position = c.prefix_length;
  c.first_turn = true;
  c.history_tokens.clear();
  c.last_selection.clear();
  c.tools_block_length = 0;
  c.grounding_text = c.grounding_base;
}

}  // namespace brisel
