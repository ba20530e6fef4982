// The texts of the chat layout and the token sequences built from them.

#include "conversation/prompt_layout.h"

#include "json/json_parser.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

constexpr std::string_view kSystemRole = "system\n";
// Has no line feed, unlike the other roles: the static prefix may stop right after this word, and
// the "\n" that begins every turn text then completes the line.
constexpr std::string_view kUserRole = "user";
constexpr std::string_view kAssistantRole = "assistant\n";
constexpr std::string_view kToolRole = "tool\n";

void append(std::vector<int32_t>& out, const std::vector<int32_t>& ids) {
  out.insert(out.end(), ids.begin(), ids.end());
}

std::string concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// The common tail of every turn: turn end, line feed, assistant opener.
void append_turn_close(const Tokenizer& tokenizer, std::vector<int32_t>& out) {
  out.push_back(kTurnEndId);
  append(out, tokenizer.encode("\n", false));
  out.push_back(kTurnStartId);
  append(out, tokenizer.encode(kAssistantRole, false));
}

}  // namespace

LayoutMarkers layout_markers(const Tokenizer& tokenizer) {
  // Filled by position, so the order must follow the fields of LayoutMarkers.
  return {tokenizer.piece_text(kTurnStartId),   tokenizer.piece_text(kTurnEndId),
          tokenizer.piece_text(kToolsStartId),  tokenizer.piece_text(kToolsEndId),
          tokenizer.piece_text(kResultStartId), tokenizer.piece_text(kResultEndId)};
}

std::string system_turn_text(const LayoutMarkers& m, std::string_view context_text) {
  // Without a context there is no system turn at all, rather than an empty one.
  if (context_text.empty()) return {};
  std::string text = m.turn_start;
  text += kSystemRole;
  text += context_text;
  text += m.turn_end;
  text += '\n';
  return text;
}

std::string static_prefix_text(const LayoutMarkers& m, std::string_view context_text,
                               std::string_view tools_text, bool retrieval_mode) {
  std::string text = system_turn_text(m, context_text);
  // Stops before the user turn because tools_block_text opens it later with the selected tools;
  // opening it here as well would give two openers.
  if (retrieval_mode) return text;
  text += m.turn_start;
  text += kUserRole;
  if (!tools_text.empty()) {
    text += '\n';
    text += m.tools_start;
    text += tools_text;
    text += m.tools_end;
  }
  // The user turn is left open, ending in either "user" or the tools end marker. ContinueUserTurn
  // picks up from both with its leading "\n".
  return text;
}

// An empty selection gives "[]".
std::string joined_tools_text(std::span<const std::string> selected_tool_texts) {
  std::string text = "[";
  for (size_t i = 0; i < selected_tool_texts.size(); ++i) {
    if (i > 0) text += ',';
    text += selected_tool_texts[i];
  }
  text += ']';
  return text;
}

// Has the same shape as the user part of static_prefix_text with tools and also leaves the turn
// open, so the input after it is a ContinueUserTurn.
std::string tools_block_text(const LayoutMarkers& m,
                             std::span<const std::string> selected_tool_texts) {
  std::string text = m.turn_start;
  text += kUserRole;
  text += '\n';
  text += m.tools_start;
  text += joined_tools_text(selected_tool_texts);
  text += m.tools_end;
  return text;
}

std::string assistant_opener_text(const LayoutMarkers& m) {
  return m.turn_start + std::string(kAssistantRole);
}

std::string tool_result_payload(std::string_view input, bool retrieval_mode) {
  if (retrieval_mode) return std::string(input);
  const std::string r = minify_json(input);
  // The minified text decides, so blanks before the brace do not matter. {"ok": true} becomes
  // [{"ok":true}], while an array stays as it is; the empty test guards r[0].
  if (r.empty() || r[0] != '{') return r;
  return concat(concat("[", r), "]");
}

std::string turn_text(const LayoutMarkers& m, TurnKind kind, std::string_view input,
                      bool retrieval_mode) {
  // The line feed either continues the open user turn or separates the new turn from what precedes
  // it. NewUserTurn with "hi" gives "\n", turn start, "user\nhi", turn end, "\n" and the assistant
  // opener.
  std::string text = "\n";
  switch (kind) {
    case TurnKind::ContinueUserTurn:
      text += input;
      break;
    case TurnKind::NewUserTurn:
      text += m.turn_start;
      text += kUserRole;
      text += '\n';
      text += input;
      break;
    case TurnKind::ToolResult:
      text += m.turn_start;
      text += kToolRole;
      text += m.result_start;
      text += tool_result_payload(input, retrieval_mode);
      text += m.result_end;
      break;
  }
  // This tail has to stay in step with append_turn_close, which builds the same ending as tokens.
  text += m.turn_end;
  text += '\n';
  text += assistant_opener_text(m);
  return text;
}

std::vector<int32_t> static_prefix_tokens(const Tokenizer& tokenizer, std::string_view context_text,
                                          std::string_view tools_text, bool retrieval_mode) {
  const LayoutMarkers m = layout_markers(tokenizer);
  std::vector<int32_t> ids{tokenizer.bos_id()};
  if (context_text.empty()) {
    append(ids, tokenizer.encode(static_prefix_text(m, "", tools_text, retrieval_mode), true));
    return ids;
  }
  // The runs between the markers, as the whole-text encoding would cut them.
  append(ids, tokenizer.encode(m.turn_start, true));
  append(ids, tokenizer.encode_plain(concat(kSystemRole, context_text), false));
  append(ids, tokenizer.encode(m.turn_end, false));
  std::string rest = "\n";
  rest += static_prefix_text(m, "", tools_text, retrieval_mode);
  append(ids, tokenizer.encode(rest, false));
  return ids;
}

std::vector<int32_t> tools_block_tokens(const Tokenizer& tokenizer, std::string_view block_text,
                                        bool allow_prefix) {
  return tokenizer.encode(block_text, allow_prefix);
}

// Each run of text between two markers is encoded on its own, exactly the segments the
// whole-text encoding would cut at the marker texts, so ordinary inputs keep their ids. The
// fixed words that share a run with the caller's text go through encode_plain with it.
std::vector<int32_t> turn_tokens(const Tokenizer& tokenizer, TurnKind kind, std::string_view input,
                                 bool retrieval_mode, size_t kept_ids) {
  std::vector<int32_t> ids;
  // A cut input loses the fixed words before it too: they could never be kept.
  const std::string_view tail = tokenizer.covering_tail(input, kept_ids);
  const bool cut = tail.size() < input.size();
  switch (kind) {
    case TurnKind::ContinueUserTurn:
      append(ids, tokenizer.encode_plain(cut ? std::string(tail) : concat("\n", input), false));
      break;
    case TurnKind::NewUserTurn:
      append(ids, tokenizer.encode("\n", false));
      ids.push_back(kTurnStartId);
      append(ids, tokenizer.encode_plain(cut ? std::string(tail) : concat("user\n", input), false));
      break;
    case TurnKind::ToolResult: {
      append(ids, tokenizer.encode("\n", false));
      ids.push_back(kTurnStartId);
      append(ids, tokenizer.encode(kToolRole, false));
      ids.push_back(kResultStartId);
      // In retrieval mode the payload is the input as given: its tail is all that is copied.
      const std::string payload =
          retrieval_mode ? std::string(tail) : tool_result_payload(input, false);
      append(ids, tokenizer.encode_plain(tokenizer.covering_tail(payload, kept_ids), false));
      ids.push_back(kResultEndId);
      break;
    }
  }
  append_turn_close(tokenizer, ids);
  return ids;
}

}  // namespace brisel
