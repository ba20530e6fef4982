// Arbitrary text as a user input, a tool result and a model's output. The per-turn tokens
// must hold exactly the layout's own markers whatever marker texts the input spells, and the
// result document must be one JSON object in valid UTF-8 whatever the call and reasoning
// texts are (strict JSON apart from calls listed as the model wrote them).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "completion/result_document.h"
#include "conversation/prompt_layout.h"
#include "json/json_parser.h"
#include "model_writer/piece_list.h"
#include "tokenizer/tokenizer.h"

namespace {

const brisel::Tokenizer& tokenizer() {
  static const brisel::Tokenizer t = [] {
    const brisel::TokenizerSpec* spec = brisel::trained_vocabulary(brisel::kTrainedPieces);
    if (spec == nullptr) std::abort();
    std::vector<uint8_t> blob = *brisel::write_tokenizer_blob(*spec, nullptr);
    std::optional<brisel::Tokenizer> loaded = brisel::Tokenizer::load(blob.data(), blob.size(), 0);
    if (!loaded) std::abort();
    return std::move(*loaded);
  }();
  return t;
}

void check_markers(brisel::TurnKind kind, std::string_view text, bool retrieval) {
  using namespace brisel;
  std::vector<int32_t> expected;
  switch (kind) {
    case TurnKind::ContinueUserTurn:
      expected = {kTurnEndId, kTurnStartId};
      break;
    case TurnKind::NewUserTurn:
      expected = {kTurnStartId, kTurnEndId, kTurnStartId};
      break;
    case TurnKind::ToolResult:
      expected = {kTurnStartId, kResultStartId, kResultEndId, kTurnEndId, kTurnStartId};
      break;
  }
  std::vector<int32_t> found;
  for (int32_t id : turn_tokens(tokenizer(), kind, text, retrieval)) {
    if (tokenizer().is_control_id(id)) found.push_back(id);
  }
  if (found != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisel;
  if (size == 0 || size > 4096) return 0;
  const uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  check_markers(TurnKind::ContinueUserTurn, text, false);
  check_markers(TurnKind::NewUserTurn, text, false);
  check_markers(TurnKind::ToolResult, text, (flags & 1) != 0);

  ResultInputs outcome;
  outcome.calls_text = std::string(text);
  outcome.has_call_tokens = (flags & 2) != 0;
  outcome.truncated = (flags & 4) != 0;
  outcome.is_tool_result = (flags & 8) != 0;
  outcome.reasoning_text = std::string(text.substr(0, text.size() / 2));
  outcome.answer_text = std::string(text.substr(text.size() / 2));
  outcome.emitted = {
      {std::string(text.substr(0, text.size() / 3)), std::string(text.substr(text.size() / 3))}};
  outcome.call_probs = {static_cast<double>(flags) / 255.0};
  if ((flags & 16) != 0) outcome.triggered = {"t"};
  ResultHooks hooks;
  hooks.ungrounded = [text](std::string_view) {
    return std::vector<std::string>{std::string(text)};
  };
  const ComposedResult result = compose_result(outcome, hooks);
  if (!json_syntax_ok(result.document)) std::abort();
  // Listed calls are inserted as written (the decoder and the repair pipeline make them
  // strict JSON); everything the document adds itself must parse.
  const bool lists_calls =
      result.fields.function_calls != "[]" || result.fields.suppressed_calls != "[]";
  if (!lists_calls && parse_json(result.document).kind != JsonKind::Object) std::abort();
  if (valid_utf8(result.document) != result.document) std::abort();
  json_syntax_ok(text);
  return 0;
}
