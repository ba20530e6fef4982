#pragma once
// The JSON document every completed turn writes into the caller's buffer: whether the model
// called tools or answered, the calls (listed or held back as doubtful), the reasoning or
// answer text, the confidence, speed and memory figures and, for a non-empty accepted call
// list, the grounding report. Built by concatenation in a fixed key order with fixed number
// formats (locale-independent), compact.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grounding/grounding_context.h"

namespace brisel {

class Tokenizer;

// What one turn produced, with its token streams already decoded (decode_trimmed).
struct ResultInputs {
  std::string calls_text;  // the call tokens decoded and trimmed
  bool has_call_tokens = false;
  std::string reasoning_text;      // decoded and trimmed
  std::string answer_text;         // decoded and trimmed
  std::vector<double> call_probs;  // one per call token
  double log_sum = 0.0;            // sum of ln p over every token added to a stream
  int32_t content_count = 0;
  int32_t generated = 0;
  int32_t input_token_count = 0;
  double prefill_seconds = 0.0;
  double decode_seconds = 0.0;
  bool truncated = false;  // the call list was still open when the turn ended
  // The decoder's finished calls as (tool name, arguments text), in order.
  std::vector<std::pair<std::string, std::string>> emitted;
  // Triggered tools that are callable this turn (callable_triggered).
  std::vector<std::string> triggered;
  bool is_tool_result = false;
  double peak_ram_mb = 0.0;
};

// The passes that run on an accepted call list; an empty function leaves that step out
// (text unchanged, no entries, not negated, no score head).
struct ResultHooks {
  // An accepted, non-empty call list of a user turn, repaired against the user's words.
  std::function<std::string(std::string_view calls_text, RepairFlags& flags)> repair_calls;
  // "tool.argument" entries of arguments the user's words do not ground.
  std::function<std::vector<std::string>(std::string_view calls_text)> ungrounded;
  // Whether the user's input is negated as a whole.
  std::function<bool()> query_negated;
  // The calls text in the caller's declared tool and argument names.
  std::function<std::string(std::string_view calls_text)> restore_declared_names;
  // The score head's probability for the conversation; negative when it cannot tell.
  std::function<double()> score_probability;
};

// NoRoom: the turn was not run, its tools block left the request no room.
enum class CallFailure { None, Truncated, Malformed, NoRoom };

// The document's values, written as they are.
struct ResultFields {
  bool is_call = false;  // "type": "call" or "respond"
  CallFailure failure = CallFailure::None;
  std::string malformed_calls;  // the calls text quoted in the "malformed" error
  std::string no_room_error;    // the error text of NoRoom
  std::string function_calls = "[]";
  std::string suppressed_calls = "[]";
  std::string reasoning;  // null when empty
  double confidence = 0.0;
  double prefill_tps = 0.0;
  double decode_tps = 0.0;
  double peak_ram_mb = 0.0;
  bool has_validation = false;
  std::vector<std::string> ungrounded;
  bool negation = false;
};

struct ComposedResult {
  ResultFields fields;
  std::string document;
  bool awaiting_tool_result = false;  // calls were listed (not held back)
};

inline constexpr double kHoldBackConfidence = 0.1;

// The tokens' text with spaces, tabs, line feeds and carriage returns trimmed at both ends.
std::string decode_trimmed(const Tokenizer& tokenizer, std::span<const int32_t> ids);

// Turns one outcome into the document: salvage, acceptance, repair, confidence, validation,
// declared names and the hold-back rule.
ComposedResult compose_result(const ResultInputs& outcome, const ResultHooks& hooks);

// The compact document of `fields`.
std::string write_result_document(const ResultFields& fields);

// The document of a turn that was not run because its tools block left no room: "success"
// false, error code "context_exceeded", nothing generated.
std::string no_room_document(std::string_view error, double peak_ram_mb);

// The fixed document of a conversation without tools.
std::string empty_tools_document(double prefill_tps, double peak_ram_mb);

// Copies at most out_capacity - 1 bytes and a NUL; nothing for a null buffer or capacity <= 0.
// The copy is cut without a marker, so a short buffer may hold invalid JSON.
void copy_result(std::string_view document, char* out, int32_t out_capacity);

// True when `text` holds exactly one JSON value with optional whitespace around it, by a
// lenient scan: string escapes and number forms are not checked. A value inside more than
// 64 open containers fails; the scan keeps its own stack, so no input recurses.
bool json_syntax_ok(std::string_view text);

// The call list rebuilt from the calls a truncated list had finished; nullopt when there are
// none or the result is not a JSON value.
std::optional<std::string> salvage_calls(
    const std::vector<std::pair<std::string, std::string>>& emitted);

// Without call probabilities: exp(log_sum / content_count), or 0 without content. Otherwise the
// smallest probability, a NaN counting as the smallest. Then capped by `score` when that is
// not negative (a NaN score gives NaN).
double turn_confidence(std::span<const double> call_probs, double log_sum, int32_t content_count,
                       std::optional<double> score);

// Whether accepted calls are held back: with no trigger, a confidence below 0.1 (a non-finite
// one counts as below) or doubtful calls; with a trigger, only contradicted calls.
bool holds_back(double confidence, const RepairFlags& flags, bool triggered);

// Text for inside a document string: \t \n \r \" \\ by name, other bytes below 0x20 as \u00xx;
// a byte sequence that is not UTF-8 becomes \ufffd so the document stays valid UTF-8.
std::string escape_text(std::string_view text);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace brisel
