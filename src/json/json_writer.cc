// Compact JsonValue serializer. Containers are walked with an explicit stack rather than
// recursion because values built by hand are not bound by the parser's depth cap.

#include "json/json_writer.h"

#include <cstddef>
#include <vector>

#include "json/json_syntax.h"

namespace brisel {

namespace {

// An open container and the index of its next child to write.
struct Frame {
  const JsonValue* container;
  size_t next;
};

// Writes a scalar whole, or the opening bracket of a container and pushes it.
void open_value(const JsonValue& value, std::vector<Frame>& stack, std::string& out) {
  switch (value.kind) {
    case JsonKind::Invalid:
      break;
    case JsonKind::Null:
      out.append("null");
      break;
    case JsonKind::Bool:
    case JsonKind::Number:
      out.append(value.text);
      break;
    case JsonKind::String:
      append_json_string(value.text, out);
      break;
    case JsonKind::Array:
      out.push_back('[');
      stack.push_back({&value, 0});
      break;
    case JsonKind::Object:
      out.push_back('{');
      stack.push_back({&value, 0});
      break;
  }
}

}  // namespace

void to_json_text(const JsonValue& value, std::string& out) {
  std::vector<Frame> stack;
  open_value(value, stack, out);
  while (!stack.empty()) {
    // open_value may grow the stack, so copy what is needed out of the top frame first.
    const JsonValue& container = *stack.back().container;
    const size_t index = stack.back().next++;
    const bool is_array = container.kind == JsonKind::Array;
    const size_t count = is_array ? container.items.size() : container.members.size();
    if (index == count) {
      out.push_back(is_array ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (index > 0) out.push_back(',');
    if (is_array) {
      open_value(container.items[index], stack, out);
    } else {
      const JsonMember& member = container.members[index];
      append_json_string(member.key, out);
      out.push_back(':');
      open_value(member.value, stack, out);
    }
  }
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  to_json_text(value, out);
  return out;
}

}  // namespace brisel
