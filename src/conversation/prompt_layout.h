#pragma once
// The chat layout the model was trained on: role words, line breaks and the marker tokens that
// open and close turns, the tools list, call lists and tool results. The texts below are what
// the model sees, byte for byte; the token builders place the markers by id and spell the
// caller's words with encode_plain, so a user who types a marker's text cannot open or close a
// turn. The host's context and the tool declarations are trusted layout and keep encode().

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

class Tokenizer;

// Marker ids of the layout; their texts come from the model's vocabulary.
inline constexpr int32_t kTurnStartId = 4;
inline constexpr int32_t kTurnEndId = 5;
inline constexpr int32_t kReasoningStartId = 6;
inline constexpr int32_t kReasoningEndId = 7;
inline constexpr int32_t kToolsStartId = 8;
inline constexpr int32_t kToolsEndId = 9;
inline constexpr int32_t kCallsStartId = 10;
inline constexpr int32_t kCallsEndId = 11;
inline constexpr int32_t kResultStartId = 12;
inline constexpr int32_t kResultEndId = 13;

// How an input enters the conversation.
enum class TurnKind {
  // A user input that continues the user turn the prefix (or the tools block) left open.
  ContinueUserTurn,
  // A user input after earlier turns: opens its own user turn.
  NewUserTurn,
  // A tool's result answering the previous call list.
  ToolResult,
};

// The marker texts of one vocabulary, read once so the text builders need no tokenizer.
struct LayoutMarkers {
  std::string turn_start, turn_end, tools_start, tools_end, result_start, result_end;
};
LayoutMarkers layout_markers(const Tokenizer& tokenizer);

// ---- Texts -------------------------------------------------------------------------------

// Empty for an empty context.
std::string system_turn_text(const LayoutMarkers& m, std::string_view context_text);

// The static prefix before the beginning-of-sequence id: the system turn, then (without
// retrieval) the opened user turn with the tools list when `tools_text` is non-empty.
std::string static_prefix_text(const LayoutMarkers& m, std::string_view context_text,
                               std::string_view tools_text, bool retrieval_mode);

// The tools list "[" + texts joined by "," + "]" of the selected declarations.
std::string joined_tools_text(std::span<const std::string> selected_tool_texts);

// The retrieval-mode block that opens a user turn listing the selected tools.
std::string tools_block_text(const LayoutMarkers& m,
                             std::span<const std::string> selected_tool_texts);

// The turn start marker followed by "assistant\n".
std::string assistant_opener_text(const LayoutMarkers& m);

// What a tool result contributes between the result markers: without retrieval the minified
// input, wrapped in "[...]" when it is an object; in retrieval mode the input as given.
std::string tool_result_payload(std::string_view input, bool retrieval_mode);

// The whole per-turn text, for logs and for comparing with the token builders.
std::string turn_text(const LayoutMarkers& m, TurnKind kind, std::string_view input,
                      bool retrieval_mode);

// ---- Tokens ------------------------------------------------------------------------------

// bos_id, then static_prefix_text(...) encoded with the optional leading space marker. The
// context is spelled with encode_plain: hosts put their users' strings (a contact, a title, a
// place) in it, and a marker text there must not open or close a turn. For a context without
// marker texts this equals bos_id + encode(static_prefix_text(...), true).
std::vector<int32_t> static_prefix_tokens(const Tokenizer& tokenizer, std::string_view context_text,
                                          std::string_view tools_text, bool retrieval_mode);

// The tools block; `allow_prefix` only when the static prefix is just the bos id.
std::vector<int32_t> tools_block_tokens(const Tokenizer& tokenizer, std::string_view block_text,
                                        bool allow_prefix);

// The per-turn tokens: layout markers by id, the input (or tool result) by encode_plain.
// For inputs without marker texts this equals encode(turn_text(...), false). A turn keeps at
// most `kept_ids` tokens (its last ones), so of a longer input only a covering tail is
// encoded (Tokenizer::covering_tail).
std::vector<int32_t> turn_tokens(const Tokenizer& tokenizer, TurnKind kind, std::string_view input,
                                 bool retrieval_mode, size_t kept_ids = SIZE_MAX);

}  // namespace brisel
