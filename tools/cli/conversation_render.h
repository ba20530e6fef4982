#pragma once
// `brisel render`: a whole conversation as the token ids the engine's cache would hold after
// it, built with the engine's own steps (brisel_init's static prefix, the per-turn layout,
// retrieval mode's tools block) and the assistant's turns spelled as the engine places them,
// forced tokens included, with a mask of the ids the model has to learn to write.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "conversation/conversation.h"
#include "conversation/tool_index.h"

namespace brisel {

class Model;
struct ConversationInput;

struct RenderedConversation {
  std::vector<int32_t> ids;
  std::vector<uint8_t> mask;  // one per id: 1 where the model writes the id itself
  int32_t prefix = 0;         // static prefix length
  // Per input turn, the half-open range of `ids` it occupies.
  std::vector<std::array<int64_t, 2>> turns;
  // Filled on request: the ids the engine embeds for each declared tool (its canonical text,
  // in declaration order) and for each user input, as retrieval mode would embed them.
  std::vector<std::string> tool_texts;
  std::vector<std::vector<int32_t>> tool_embedding_ids;
  std::vector<std::vector<int32_t>> input_embedding_ids;
};

class ConversationRenderer {
 public:
  explicit ConversationRenderer(Model& model) : model_(model) {}
  ConversationRenderer(const ConversationRenderer&) = delete;
  ConversationRenderer& operator=(const ConversationRenderer&) = delete;

  // False with `error` set when the engine could not hold this conversation. Runs brisel_init's
  // set-up on the renderer's conversation (a prefix equal to the previous one is reused, as the
  // engine does) and, in retrieval mode, embeds each user input. The call lists of `input`
  // are renamed in place.
  bool render(ConversationInput& input, RenderedConversation& out, std::string& error);
  // Adds the embedding ids of `input`'s tools and user inputs to `out`.
  void add_embedding_ids(const ConversationInput& input, RenderedConversation& out) const;

 private:
  Model& model_;               // outlives the renderer
  Conversation conversation_;  // runs on model_, one input conversation after another
  // Tool embeddings, kept across conversations so that a shared tool set is embedded once.
  ToolIndex index_;
};

}  // namespace brisel
