#pragma once
// A byte acceptor for the call document the model must write:
//   [{"name":"<tool>","arguments":{...}},...]
// compact, with tool names from the declared set and arguments that fit each tool's compiled
// schema. Token tests run on copies (the type is a copyable value on purpose, and copies are
// kept cheap: the inputs fixed at creation and the finished calls are shared, not copied);
// the chosen token's bytes are then fed to the real decoder.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/json_lexer.h"
#include "schema/tool_schema.h"

namespace brisel {

enum class DecoderPhase : uint8_t {
  ListStart = 0,     // expects "["
  CallOpen = 1,      // "{" or, unless a call is required, "]"
  NameKey = 2,       // the literal "name":"
  Name = 3,          // tool name bytes, then its closing quote
  ArgumentsKey = 4,  // the literal ,"arguments":
  Arguments = 5,     // the arguments object
  CallClose = 6,     // "}"
  AfterCall = 7,     // "," or "]"
  NextCall = 8,      // "{"
  Done = 9,
};

enum class ValueMode : uint8_t {
  Structural,
  Key,
  String,
  Number,  // numbers with constraints, and numeric enumerations
  IdentifierString,
  IdentifierNumber,
};

// Containers the arguments may nest: with the call list and the call object around them, a
// document stays within the nesting the library's JSON readers accept (kMaxJsonDepth).
inline constexpr int kMaxArgumentDepth = 62;

// Where a schema path stands inside one open container of the arguments.
struct SchemaFrame {
  int depth = 0;                           // lexer depth of the container (0: the root value)
  const SchemaNode* node = nullptr;        // the container's schema (null for the root slot)
  const SchemaNode* current = nullptr;     // the schema of the next value
  const SchemaNode* value_node = nullptr;  // the schema (or alternative) of the value begun
  std::array<uint64_t, 4> used{};          // properties 0..255 already named, one bit each
  std::vector<uint64_t> used_beyond;       // properties 256 and up (rare)
  int32_t items = 0;
  uint32_t item_start = 0;                 // where the current item begins in the arguments text
  std::vector<std::string> earlier_items;  // canonical forms, for unique_items
  ValueMode mode = ValueMode::Structural;
  bool is_array = false;

  bool operator==(const SchemaFrame&) const = default;
};

using SchemaPath = std::vector<SchemaFrame>;

struct DecoderInputs;
struct PatternCache;

class CallDecoder {
 public:
  CallDecoder() = default;
  // `tools` must outlive the decoder and its copies. `user_text` feeds identifier arguments.
  static CallDecoder create(const ToolSet* tools, bool require_call,
                            std::vector<std::string> allowed_tools, std::string_view user_text);

  // True when the byte is accepted and the state advanced. After false the state is
  // unspecified: test on a copy.
  bool accept_char(uint8_t byte);
  // Feeds every byte; false at the first rejected one.
  bool accept(std::string_view text);

  bool finished() const { return phase_ == DecoderPhase::Done; }
  DecoderPhase phase() const { return phase_; }
  // The schema of the value the top frames expect, when every path agrees on it.
  const SchemaNode* current_node() const;
  ValueMode value_mode() const;
  bool at_value_start() const;
  // The schema of the string value being written when it is free text: a plain string with
  // no listed values, patterns or identifier rule, every path agreeing. Null otherwise, and
  // inside an escape.
  const SchemaNode* free_text_node() const;
  bool top_value_complete() const;
  const std::string& value_text() const { return value_text_; }
  const std::string& name_text() const { return name_text_; }
  const CompiledTool* tool() const { return tool_; }
  // Finished calls of this document as (tool name, arguments text).
  const std::vector<std::pair<std::string, std::string>>& emitted() const;

  // The bytes the next token may begin with; std::nullopt when any byte may follow (inside a
  // string).
  std::optional<std::bitset<256>> first_bytes() const;

 private:
  struct ArrayGuard {
    int depth = 0;
    int32_t finished = 0;
    int32_t identical = 0;  // trailing items equal to the one before
    uint32_t item_begin = 0;
    bool in_item = false;
    uint32_t previous_begin = 0;
    uint32_t previous_end = 0;
    bool has_previous = false;
  };

  bool callable(size_t tool_index) const;
  bool any_callable() const;
  bool accept_name_byte(uint8_t byte);
  bool accept_argument_byte(uint8_t byte);
  bool repeats_emitted_call() const;
  void start_arguments();
  void update_value_text(uint8_t byte, const LexResult& r);
  bool guard_rejects_comma() const;
  void update_guard(const LexResult& r, int depth_before);
  bool step_paths(uint8_t byte, const LexResult& r, int depth_before);
  bool step_path(SchemaPath& path, uint8_t byte, const LexResult& r, int depth_before,
                 std::vector<SchemaPath>& forks);
  bool step_string_byte(SchemaFrame& frame, const LexResult& r) const;
  bool value_start(SchemaPath& path, const SchemaNode* node, uint8_t byte, int depth_before,
                   std::vector<SchemaPath>& forks, size_t produced);
  bool start_with_node(SchemaPath& path, const SchemaNode* node, uint8_t byte, int depth_before);
  bool item_end_ok(SchemaFrame& frame, uint32_t end);
  bool property_usable(const SchemaFrame& frame, size_t index) const;
  bool any_usable_property(const SchemaFrame& frame) const;
  bool key_ok(const SchemaFrame& frame, const LexResult& r) const;
  // `used`: canonical forms of earlier items when the value is an item of a unique array.
  bool number_ok_so_far(const SchemaNode& node, bool identifier,
                        const std::vector<std::string>* used) const;
  bool string_ok_so_far(const SchemaNode& node, const LexResult& r, bool identifier,
                        const std::vector<std::string>* used) const;
  bool string_final_ok(const SchemaNode& node) const;
  bool patterns_reachable(const SchemaNode& node, std::string_view text, int64_t more,
                          uint32_t partial_first, uint32_t partial_last) const;
  bool identifier_ok(const SchemaNode* node, const LexResult& r) const;
  bool satisfiable(const SchemaNode& node) const;
  bool container_fits(const SchemaNode& node, uint8_t byte) const;
  bool numeric_identifier_refused(const SchemaNode& property) const;
  static const std::vector<std::string>* unique_items_of(const SchemaFrame& frame);

  std::shared_ptr<const DecoderInputs> inputs_;  // shared by every copy
  DecoderPhase phase_ = DecoderPhase::ListStart;
  std::string_view literal_;  // static text being matched
  size_t literal_pos_ = 0;
  std::string name_text_;
  const CompiledTool* tool_ = nullptr;
  JsonLexer lexer_;
  std::string args_text_;
  // Finished calls; replaced, never changed in place, so copies share it.
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> emitted_;
  std::vector<ArrayGuard> guards_;
  std::string value_text_;
  uint32_t value_chars_ = 0;
  uint32_t pending_high_surrogate_ = 0;  // a \u high surrogate waiting for its low half
  uint32_t unicode_value_ = 0;
  std::vector<SchemaPath> paths_;
  uint64_t string_serial_ = 0;  // counts the strings begun, keys included
  // The pattern walks of the string being written; replaced, never changed in place.
  mutable std::shared_ptr<const PatternCache> pattern_cache_;
};

}  // namespace brisel
