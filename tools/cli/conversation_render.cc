// Rendering a conversation through the engine's own layout steps.

#include "cli/conversation_render.h"

#include "cli/render_calls.h"
#include "cli/render_input.h"
#include "completion/completion_driver.h"
#include "completion/grounding_text.h"
#include "completion/tool_ranking.h"
#include "conversation/conversation.h"
#include "conversation/conversation_init.h"
#include "conversation/prompt_layout.h"
#include "json/canonical_json.h"
#include "json/json_parser.h"
#include "model/model.h"
#include "probes/embedding.h"
#include "schema/tool_schema.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

constexpr uint8_t kWritten = 0;  // placed by the engine or the caller
constexpr uint8_t kLearned = 1;  // chosen by the model from its logits

// The single id that "\n" encodes to, or -1 when it takes more; the engine forces it after
// the reasoning end only when it is a single id.
int32_t single_token(const Tokenizer& tokenizer, std::string_view text) {
  const std::vector<int32_t> ids = tokenizer.encode(text, false);
  return ids.size() == 1 ? ids[0] : -1;
}

// One conversation's walk over its turns, mirroring the completion driver's placement.
class Rendering {
 public:
  Rendering(Model& model, Conversation& c, ConversationInput& input)
      : model_(model),
        c_(c),
        tokenizer_(model.tokenizer()),
        input_(input),
        limit_(model.config().max_positions),
        newline_id_(single_token(model.tokenizer(), "\n")) {}

  bool run(RenderedConversation& out, std::string& error);

 private:
  bool place_input(size_t k, std::string& error);
  bool place_reply(size_t k, std::string& error);
  void swap_tools_block(const std::vector<int32_t>& selection);
  bool fits(int64_t positions, std::string& error) const;
  void append(const std::vector<int32_t>& ids, uint8_t mask) {
    history_.insert(history_.end(), ids.begin(), ids.end());
    mask_.insert(mask_.end(), ids.size(), mask);
  }
  void append(int32_t id, uint8_t mask) { append(std::vector<int32_t>{id}, mask); }
  int64_t turn_offset() const { return static_cast<int64_t>(history_.size()) - block_length_; }

  Model& model_;
  Conversation& c_;
  const Tokenizer& tokenizer_;
  ConversationInput& input_;
  const int64_t limit_;
  const int32_t newline_id_;

  std::vector<int32_t> history_;  // after the static prefix: the tools block, then the turns
  std::vector<uint8_t> mask_;
  int64_t block_length_ = 0;
  std::vector<int32_t> selection_;  // retrieval mode: the tools the block lists
  bool first_input_ = true;
  // Per turn, its range counted from the end of the tools block, which may still change.
  std::vector<std::array<int64_t, 2>> spans_;
};

bool Rendering::run(RenderedConversation& out, std::string& error) {
  for (size_t k = 0; k < input_.turns.size(); ++k) {
    const bool ok =
        input_.turns[k].role == TurnRole::Assistant ? place_reply(k, error) : place_input(k, error);
    if (!ok) {
      error = std::string("turn ") + std::to_string(k + 1) + ": " + error;
      return false;
    }
  }
  out.prefix = c_.prefix_length;
  out.ids = c_.prefix_tokens;
  out.ids.insert(out.ids.end(), history_.begin(), history_.end());
  out.mask.assign(c_.prefix_tokens.size(), kWritten);
  out.mask.insert(out.mask.end(), mask_.begin(), mask_.end());
  const int64_t base = c_.prefix_length + block_length_;
  out.turns.clear();
  for (const std::array<int64_t, 2>& s : spans_) out.turns.push_back({base + s[0], base + s[1]});
  return true;
}

bool Rendering::fits(int64_t positions, std::string& error) const {
  if (positions <= limit_) return true;
  error = std::string("the conversation needs ") + std::to_string(positions) +
          " positions, more than the model's limit of " + std::to_string(limit_);
  return false;
}

// The block of the new selection goes first and the earlier turns follow it. They were
// written beside another list of tools, so they stay as context and are not learned.
void Rendering::swap_tools_block(const std::vector<int32_t>& selection) {
  std::vector<std::string> texts;
  for (int32_t t : selection) texts.push_back(c_.tool_texts[static_cast<size_t>(t)]);
  const std::vector<int32_t> block = tools_block_tokens(
      tokenizer_, tools_block_text(layout_markers(tokenizer_), texts), c_.prefix_length < 2);
  c_.compiled_tools = compile_tools(joined_tools_text(texts));
  std::vector<int32_t> kept(history_.begin() + block_length_, history_.end());
  history_ = block;
  history_.insert(history_.end(), kept.begin(), kept.end());
  mask_.assign(history_.size(), kWritten);
  block_length_ = static_cast<int64_t>(block.size());
  selection_ = selection;
}

bool Rendering::place_input(size_t k, std::string& error) {
  const InputTurn& turn = input_.turns[k];
  const bool is_tool_result = turn.role == TurnRole::Tool;
  if (is_tool_result) {
    const std::string minified = minify_json(turn.text);
    if (minified.empty() || parse_json(minified).kind == JsonKind::Invalid) {
      error = "the tool result is not JSON, so the engine would take it for a user turn";
      return false;
    }
  }
  extend_grounding(c_, turn.text);
  const bool retrieval = c_.retrieval_mode;
  const bool continues = retrieval ? history_.empty() : first_input_;
  const TurnKind kind = is_tool_result ? TurnKind::ToolResult
                        : continues    ? TurnKind::ContinueUserTurn
                                       : TurnKind::NewUserTurn;
  first_input_ = false;
  const std::vector<int32_t> ids = turn_tokens(tokenizer_, kind, turn.text, retrieval);
  if (retrieval) {
    const std::vector<int32_t> selection =
        is_tool_result ? selection_ : turn_selection(rank_tools(model_, c_, turn.text));
    if (history_.empty() || selection != selection_) {
      // The engine carries at most a cache window of earlier turns behind a new block.
      const int64_t earlier = turn_offset();
      if (earlier > model_.cache_capacity().cache_window) {
        error = std::string("the tools block changes after ") + std::to_string(earlier) +
                " tokens of conversation, more than the " +
                std::to_string(model_.cache_capacity().cache_window) +
                " the engine keeps behind a new block";
        return false;
      }
      swap_tools_block(selection);
    }
  }
  const int64_t start = turn_offset();
  append(ids, kWritten);
  spans_.push_back({start, turn_offset()});
  // The reply needs at least one position.
  return fits(c_.prefix_length + static_cast<int64_t>(history_.size()) + 1, error);
}

// Mask by token kind: 1 for what the model picks from its own logits, 0 for what the engine
// writes itself. The model writes the text of reasoning, calls and answer and the closers 7,
// 11 and 5 (the 5 after a call list is forced, but it ends the model's turn); in an answer and
// after a tool result it also picks the openers 6 and 10 and the line feed after 7. After a
// user input the engine forces the 6 that opens a call turn, the line feed after 7 and the 10,
// and the "[]" of a list that the three-way head empties or that a missing tool set fixes.
bool Rendering::place_reply(size_t k, std::string& error) {
  InputTurn& turn = input_.turns[k];
  const bool after_tool_result = input_.turns[k - 1].role == TurnRole::Tool;
  const bool call_turn = turn.calls.has_value();
  const bool has_tools = !c_.compiled_tools.empty();
  if (!has_tools && (!call_turn || !turn.calls->items.empty() || turn.reasoning)) {
    error =
        "with no callable tools the engine answers every turn with an empty call list "
        "(\"calls\": [] and no \"reasoning\")";
    return false;
  }
  const bool forced_openers = call_turn && !after_tool_result;
  if (forced_openers && !turn.calls->items.empty() && !turn.reasoning) {
    error = "calls after a user turn need \"reasoning\": the engine opens that turn with it";
    return false;
  }
  std::string calls_text = "[]";
  if (call_turn && has_tools) {
    CallListCheck check;
    check.require_call = after_tool_result;
    if (!after_tool_result) check.allowed_tools = triggered_tools(c_, false);
    if (!check.allowed_tools.empty()) check.require_call = true;
    if (!call_list_text(*turn.calls, c_, check, calls_text, error)) return false;
  }

  const int64_t start = turn_offset();
  const uint8_t opener = forced_openers ? kWritten : kLearned;
  if (turn.reasoning) {
    append(kReasoningStartId, opener);
    append(tokenizer_.encode_plain(*turn.reasoning, false), kLearned);
    append(kReasoningEndId, kLearned);
    if (newline_id_ >= 0) append(newline_id_, opener);
  }
  if (call_turn) {
    const bool emptied = forced_openers && !turn.reasoning;
    append(kCallsStartId, opener);
    append(tokenizer_.encode_plain(calls_text, false), emptied ? kWritten : kLearned);
    append(kCallsEndId, kLearned);
  } else {
    append(tokenizer_.encode_plain(*turn.answer, false), kLearned);
  }
  append(kTurnEndId, kLearned);
  spans_.push_back({start, turn_offset()});
  return fits(c_.prefix_length + static_cast<int64_t>(history_.size()), error);
}

}  // namespace

bool ConversationRenderer::render(ConversationInput& input, RenderedConversation& out,
                                  std::string& error) {
  const int32_t prefix =
      init_conversation(model_, conversation_, input.context, input.tools, "", index_, error);
  if (prefix < 0) return false;
  Rendering rendering(model_, conversation_, input);
  return rendering.run(out, error);
}

void ConversationRenderer::add_embedding_ids(const ConversationInput& input,
                                             RenderedConversation& out) const {
  const int32_t cap = model_.cache_capacity().cache_window;
  if (!input.tools.empty() &&
      split_tool_texts(normalize_tools(minify_json(input.tools)).text, out.tool_texts)) {
    for (const std::string& t : out.tool_texts) {
      out.tool_embedding_ids.push_back(embedding_ids(model_, t, cap));
    }
  }
  for (const InputTurn& turn : input.turns) {
    if (turn.role == TurnRole::User) out.input_embedding_ids.push_back(embedding_ids(model_, turn.text, cap));
  }
}

}  // namespace brisel
