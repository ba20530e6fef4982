// Reading a conversation line of `brisel render` into turns.

#include "cli/render_input.h"

#include <string_view>

#include "json/json_syntax.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

// Turns one parsed JSON line into a checked ConversationInput: read_conversation settles the
// context and tools, read_turn fills one slot per turn, and check_order then compares the roles of
// neighbouring turns. Reading stops at the first problem, and by then the result may be partly
// filled. The inner helpers write an error without saying where it happened and the enclosing loop
// puts the position in front, so a message reads like "turn 2: call 1: missing "name"". The parsed
// line is changed too, because call lists are moved out of it.
std::string turn_label(size_t index) {
  return std::string("turn ") + std::to_string(index + 1) + ": ";
}

// Members of a turn other than `allowed`; the first one found is named.
bool only_members(const JsonValue& turn, std::initializer_list<std::string_view> allowed,
                  std::string_view role, std::string& error) {
  for (const JsonMember& m : turn.members) {
    bool known = false;
    for (std::string_view a : allowed) known = known || m.key == a;
    if (!known) {
      error = std::string("unknown member ") + json_string_literal(m.key) + " in " +
              std::string(role) + " turn";
      return false;
    }
  }
  return true;
}

// An absent optional key succeeds and leaves `out` untouched. An explicit null is not the same as
// an absent key: it fails as "must be a string".
bool string_member(const JsonValue& turn, std::string_view key, bool required,
                   std::optional<std::string>& out, std::string& error) {
  const JsonValue* v = find_member(turn, key);
  if (v == nullptr) {
    if (required) error = std::string("missing ") + json_string_literal(key);
    return !required;
  }
  if (v->kind != JsonKind::String) {
    error = json_string_literal(key) + " must be a string";
    return false;
  }
  out = v->text;
  return true;
}

// Only checks the list and leaves it as it is; read_turn moves it afterwards. An empty array
// passes here, which is why check_order tests for empty calls itself.
bool read_calls(JsonValue& calls, std::string& error) {
  if (calls.kind != JsonKind::Array) {
    error = "\"calls\" must be an array";
    return false;
  }
  for (size_t j = 0; j < calls.items.size(); ++j) {
    const JsonValue& call = calls.items[j];
    const std::string label = std::string("call ") + std::to_string(j + 1) + ": ";
    if (call.kind != JsonKind::Object) {
      error = label + "not an object";
      return false;
    }
    // Refusing unknown keys matters because "arguments" is optional: a misspelt "argument" would
    // otherwise pass as a call without arguments.
    for (const JsonMember& m : call.members) {
      if (m.key != "name" && m.key != "arguments") {
        error = label + "unknown member " + json_string_literal(m.key);
        return false;
      }
    }
    const JsonValue* name = find_member(call, "name");
    if (name == nullptr || name->kind != JsonKind::String) {
      error = label + (name == nullptr ? "missing \"name\"" : "\"name\" must be a string");
      return false;
    }
    const JsonValue* arguments = find_member(call, "arguments");
    if (arguments != nullptr && arguments->kind != JsonKind::Object) {
      error = label + "\"arguments\" must be an object";
      return false;
    }
  }
  return true;
}

// The role is settled first because it decides which other members are allowed and which are
// required.
bool read_turn(JsonValue& turn, InputTurn& out, std::string& error) {
  if (turn.kind != JsonKind::Object) {
    error = "not an object";
    return false;
  }
  const JsonValue* role = find_member(turn, "role");
  if (role == nullptr || role->kind != JsonKind::String) {
    error = role == nullptr ? "missing \"role\"" : "\"role\" must be a string";
    return false;
  }
  std::optional<std::string> text;
  if (role->text == "user") {
    out.role = TurnRole::User;
    if (!only_members(turn, {"role", "text"}, "a user", error) ||
        !string_member(turn, "text", true, text, error)) {
      return false;
    }
    // The dereference is valid because string_member was asked for a required key, so its success
    // means `text` holds a value.
    out.text = std::move(*text);
    return true;
  }
  if (role->text == "tool") {
    out.role = TurnRole::Tool;
    if (!only_members(turn, {"role", "content"}, "a tool", error)) return false;
    const JsonValue* content = find_member(turn, "content");
    if (content == nullptr) {
      error = "missing \"content\"";
      return false;
    }
    // A string is taken as it stands, without quotes, so the string "[1]" and the array [1] give
    // the same input text.
    if (content->kind == JsonKind::String) {
      out.text = content->text;
    } else if (content->kind == JsonKind::Object || content->kind == JsonKind::Array) {
      out.text = to_json_text(*content);
    } else {
      error = "\"content\" must be an object, an array or a string";
      return false;
    }
    return true;
  }
  if (role->text != "assistant") {
    error = std::string("unknown role ") + json_string_literal(role->text);
    return false;
  }
  out.role = TurnRole::Assistant;
  if (!only_members(turn, {"role", "reasoning", "calls", "answer"}, "an assistant", error) ||
      !string_member(turn, "reasoning", false, out.reasoning, error) ||
      !string_member(turn, "answer", false, out.answer, error)) {
    return false;
  }
  // Walks the members directly because the value is moved out, which needs write access. The test
  // on out.calls keeps the first "calls" member if the key is repeated.
  for (JsonMember& m : turn.members) {
    if (m.key != "calls" || out.calls) continue;
    if (!read_calls(m.value, error)) return false;
    out.calls = std::move(m.value);
  }
  // Equal has_value() results mean both or neither are present. Presence is what counts: an empty
  // list is still "calls" and an empty string is still "answer".
  if (out.calls.has_value() == out.answer.has_value()) {
    error = out.calls ? "an assistant turn has \"calls\" or \"answer\", not both"
                      : "an assistant turn needs \"calls\" or \"answer\"";
    return false;
  }
  return true;
}

// Inputs and replies alternate, a conversation opens with the user, and a tool's result
// answers a call list.
bool check_order(const std::vector<InputTurn>& turns, std::string& error) {
  // Looking one turn back is enough for the whole order: user, assistant with calls, tool,
  // assistant with an answer passes, while two tool turns in a row fail at the second. The last
  // turn may have any role.
  for (size_t k = 0; k < turns.size(); ++k) {
    const InputTurn* before = k > 0 ? &turns[k - 1] : nullptr;
    const TurnRole role = turns[k].role;
    const char* problem = nullptr;
    if (role == TurnRole::Assistant) {
      if (before == nullptr || before->role == TurnRole::Assistant) {
        problem = "an assistant turn must follow a user or tool turn";
      }
    } else if (before == nullptr) {
      if (role == TurnRole::Tool) problem = "a conversation starts with a user turn";
    } else if (before->role != TurnRole::Assistant) {
      problem = "a user or tool turn must follow an assistant turn";
    } else if (role == TurnRole::Tool && (!before->calls || before->calls->items.empty())) {
      problem = "a tool result must follow an assistant turn with calls";
    }
    if (problem != nullptr) {
      error = turn_label(k) + problem;
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_conversation(JsonValue& line, ConversationInput& out, std::string& error) {
  if (line.kind != JsonKind::Object) {
    error = line.kind == JsonKind::Invalid ? "not valid JSON" : "not a JSON object";
    return false;
  }
  // A null context or null tools counts as absent and leaves the field as it was.
  if (const JsonValue* context = find_member(line, "context")) {
    if (context->kind == JsonKind::Object) {
      out.context = to_json_text(*context);
    } else if (context->kind == JsonKind::String) {
      out.context = context->text;
    } else if (context->kind != JsonKind::Null) {
      error = "\"context\" must be an object or a string";
      return false;
    }
  }
  if (const JsonValue* tools = find_member(line, "tools")) {
    if (tools->kind == JsonKind::Array) {
      out.tools = to_json_text(*tools);
    } else if (tools->kind != JsonKind::Null) {
      error = "\"tools\" must be an array";
      return false;
    }
  }
  // Found by hand rather than through find_member because read_turn needs a turn it can modify.
  JsonValue* turns = nullptr;
  for (JsonMember& m : line.members) {
    if (m.key == "turns") {
      turns = &m.value;
      break;
    }
  }
  if (turns == nullptr || turns->kind != JsonKind::Array || turns->items.empty()) {
    error = turns == nullptr                 ? "missing \"turns\""
            : turns->kind != JsonKind::Array ? "\"turns\" must be an array"
                                             : "\"turns\" is empty";
    return false;
  }
  // All turns are read before their order is checked, so a malformed fifth turn is reported ahead
  // of a misplaced second one.
  out.turns.resize(turns->items.size());
  for (size_t k = 0; k < turns->items.size(); ++k) {
    if (!read_turn(turns->items[k], out.turns[k], error)) {
      error = turn_label(k) + error;
      return false;
    }
  }
  return check_order(out.turns, error);
}

}  // namespace brisel
