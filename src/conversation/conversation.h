#pragma once
// The conversation held inside the model: everything brisel_init sets up and each turn
// extends, with the caches and the forward-pass workspace it runs on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversation/tool_declarations.h"
#include "conversation/trigger_rules.h"
#include "inference/kv_cache.h"
#include "probes/conversation_probes.h"
#include "schema/tool_schema.h"

namespace brisel {

class Forward;

// Positions a turn needs beside the static prefix and a tools block: a short request and a
// short call. A tool whose block alone leaves fewer cannot be offered to the model.
inline constexpr int64_t kMinTurnPositions = 64;

struct Conversation {
  Conversation();
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // True once a static prefix has been prefilled since the model was loaded.
  bool initialised = false;
  std::string prefix_text;
  std::vector<int32_t> prefix_tokens;  // beginning-of-sequence id first
  int32_t prefix_length = 0;
  int32_t position = 0;  // next cache position
  bool first_turn = true;
  std::vector<int32_t> history_tokens;  // placed after the prefix
  int32_t tools_block_length = 0;       // leading history tokens that are the tools block
  std::vector<int32_t> last_selection;
  int32_t block_swaps = 0;

  std::string tools_text;
  std::vector<ToolEntry> tool_entries;
  ToolSet compiled_tools;
  std::vector<TriggerRule> trigger_rules;
  bool retrieval_mode = false;
  std::vector<std::string> tool_texts;
  // Owned copies of the index vectors, so that a later failed init or index rebuild cannot
  // leave the conversation pointing into changed storage.
  std::vector<std::vector<float>> tool_vectors;
  uint32_t tool_dimension = 0;

  std::string context_text;
  std::string grounding_base;
  std::string grounding_text;
  std::string last_input;

  // Runtime: the conversation's cache, its workspace and its probe states.
  std::unique_ptr<KvCache> cache;
  std::unique_ptr<Forward> forward;
  ConversationProbes probes;
  std::optional<KvCache::Snapshot> recurrent_snapshot;  // taken right after the prefix
};

}  // namespace brisel
