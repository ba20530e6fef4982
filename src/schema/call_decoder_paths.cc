// The schema paths that every argument byte must keep alive.
//
// Each schema path is a stack of frames, one per open container that has a schema. A byte is
// checked against the top frame of every path; an argument whose schema has alternatives
// forks the path (at most 16 live forks per value). Paths that reject a byte die, identical
// paths merge (a frame forgets which alternative it followed once that value has ended), and
// the byte is refused when no path survives.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "schema/call_decoder.h"
#include "schema/call_decoder_internal.h"
#include "schema/canonical_values.h"
#include "schema/number_completions.h"

namespace brisel {

namespace {

// Advances every live schema path by one lexed byte and reports whether at least one survives.
// step_paths hands each path to step_path, which acts on the lexer event using the top frame: a
// closed key selects the schema of the next value, a value's first byte goes through value_start
// and start_with_node, and a closing bracket pops the frame. Forks made on the way join the
// survivors, and items of unique arrays are recorded as they end. args_text_ must already include
// the byte, because item offsets are taken from its size.
constexpr size_t kMaxAlternativePaths = 16;

}  // namespace

// Paths are moved out of paths_ while they are stepped, so a refused byte leaves paths_ empty
// rather than as it was. Testing a byte that may be refused therefore needs a copy of the decoder.
bool CallDecoder::step_paths(uint8_t byte, const LexResult& r, int depth_before) {
  std::vector<SchemaPath> next;
  next.reserve(paths_.size());
  for (SchemaPath& path : paths_) {
    std::vector<SchemaPath> forks;
    if (step_path(path, byte, r, depth_before, forks)) next.push_back(std::move(path));
    for (SchemaPath& f : forks) next.push_back(std::move(f));
  }
  // An item of a unique array that is not a number ends with this byte: it is refused here,
  // while the item can still become something else.
  if (r.value_ended && lexer_.expect() == JsonLexer::Expect::CommaOrArrayEnd) {
    // A nested container that closed has already popped its frame, so the top frame is the array
    // holding the item. The depth test skips values inside an inner container that has no frame of
    // its own.
    std::erase_if(next, [this](SchemaPath& p) {
      SchemaFrame& top = p.back();
      return top.is_array && top.depth == lexer_.depth() &&
             !item_end_ok(top, static_cast<uint32_t>(args_text_.size()));
    });
  }
  // A value that has ended no longer tells paths apart.
  if (lexer_.mode() == JsonLexer::Mode::Between &&
      (lexer_.expect() == JsonLexer::Expect::CommaOrObjectEnd ||
       lexer_.expect() == JsonLexer::Expect::CommaOrArrayEnd)) {
    for (SchemaPath& p : next) {
      // If the depths differ, the value that ended lies inside a container without a frame, and
      // the value this frame tracks is still open.
      if (p.back().depth == lexer_.depth()) p.back().value_node = nullptr;
    }
  }
  // Identical paths answer every later byte alike: keep one of each.
  std::vector<SchemaPath> merged;
  for (SchemaPath& p : next) {
    if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(std::move(p));
  }
  paths_ = std::move(merged);
  return !paths_.empty();
}

// The first 256 properties have their bits in used and later ones in used_beyond, whose word 0
// covers 256 to 319: property 300 is bit 44 of that word. A word that was not allocated counts as
// unused.
bool CallDecoder::property_usable(const SchemaFrame& frame, size_t i) const {
  const bool used = i < 256 ? (frame.used[i / 64] >> (i % 64)) & 1u
                            : i / 64 - 4 < frame.used_beyond.size() &&
                                  ((frame.used_beyond[i / 64 - 4] >> (i % 64)) & 1u);
  if (used) return false;
  const SchemaNode& p = frame.node->properties[i];
  // A numeric identifier cannot be grounded in a text without digits.
  return satisfiable(p) && is_valid_utf8(p.name) && !numeric_identifier_refused(p);
}

bool CallDecoder::any_usable_property(const SchemaFrame& frame) const {
  for (size_t i = 0; i < frame.node->properties.size(); ++i) {
    if (property_usable(frame, i)) return true;
  }
  return false;
}

// Null means uniqueness does not apply, which the value checks take as nothing to exclude.
const std::vector<std::string>* CallDecoder::unique_items_of(const SchemaFrame& frame) {
  return frame.is_array && frame.node != nullptr && frame.node->unique_items ? &frame.earlier_items
                                                                             : nullptr;
}

// Items are compared in canonical form, not as written. A new item is recorded here as well as
// checked, so this must run once per item: a second call would find the item itself and refuse it.
// The offset end is exclusive.
bool CallDecoder::item_end_ok(SchemaFrame& frame, uint32_t end) {
  if (!frame.node->unique_items) return true;
  std::string item =
      canonical_item(std::string_view(args_text_).substr(frame.item_start, end - frame.item_start));
  if (std::find(frame.earlier_items.begin(), frame.earlier_items.end(), item) !=
      frame.earlier_items.end()) {
    return false;
  }
  frame.earlier_items.push_back(std::move(item));
  return true;
}

// Checks the first byte of a value against one node, picks the mode that later bytes are checked
// in, and pushes a frame if a constrained container opens. The mode stays Structural when the node
// asks nothing beyond the type, so later bytes of that value pass without further checks.
bool CallDecoder::start_with_node(SchemaPath& path, const SchemaNode* node, uint8_t byte,
                                  int depth_before) {
  SchemaFrame& frame = path.back();
  frame.mode = ValueMode::Structural;
  // Without a node no frame is pushed either, so a container opened here is unconstrained all the
  // way down.
  if (node == nullptr) return true;
  const SchemaNode& n = *node;
  if (!satisfiable(n)) return false;
  const bool quote = byte == '"';
  const bool number = is_number_start(byte);
  switch (n.type) {
    case SchemaType::Number:
    case SchemaType::Integer:
      if (!number) return false;
      break;
    case SchemaType::Boolean:
      if (byte != 't' && byte != 'f') return false;
      break;
    case SchemaType::String:
      if (!quote) return false;
      break;
    case SchemaType::Array:
      if (byte != '[') return false;
      break;
    case SchemaType::Object:
      if (byte != '{') return false;
      break;
    case SchemaType::Null:
      if (byte != 'n') return false;
      break;
    case SchemaType::Enumeration:
      if ((quote && n.string_values.empty()) || (number && n.number_values.empty()) ||
          (byte == 't' && !n.allow_true) || (byte == 'f' && !n.allow_false) ||
          (byte == 'n' && !n.allow_null) || byte == '[' || byte == '{') {
        return false;
      }
      break;
    case SchemaType::Any:
      break;
  }
  if (!container_fits(n, byte)) return false;
  // An item of a unique array may not take a value an earlier item has.
  const std::vector<std::string>* used = unique_items_of(frame);
  if (used != nullptr && (n.type == SchemaType::Enumeration || n.type == SchemaType::Boolean ||
                          n.type == SchemaType::Null)) {
    // A literal is settled by its first letter, so a repeat has to be refused now. Null is
    // recorded as "z" among the earlier items, not as its first letter.
    const char* literal = byte == 't' ? "t" : byte == 'f' ? "f" : byte == 'n' ? "z" : nullptr;
    if (literal != nullptr && std::find(used->begin(), used->end(), literal) != used->end()) {
      return false;
    }
  }
  const bool identifier = n.is_identifier && !inputs_->user_text.empty();
  // Enumerations are tested first, so one that is also an identifier is held to its listed values
  // and not to the user's text.
  if (n.type == SchemaType::Enumeration) {
    if (number) {
      frame.mode = ValueMode::Number;
      if (!number_ok_so_far(n, false, used)) return false;
    } else if (quote) {
      frame.mode = ValueMode::String;
      if (!string_ok_so_far(n, LexResult(), false, used)) return false;
    }
  } else if (identifier && (quote || number)) {
    // Uniqueness is not passed to the identifier checks. A repeated identifier in a unique array
    // is caught when the item ends.
    frame.mode = quote ? ValueMode::IdentifierString : ValueMode::IdentifierNumber;
    if (number && !number_ok_so_far(n, true, nullptr)) return false;
    if (quote &&
        (!string_ok_so_far(n, LexResult(), true, nullptr) || !identifier_ok(&n, LexResult()))) {
      return false;
    }
  } else if (number && (n.type == SchemaType::Integer || has_bound(n))) {
    frame.mode = ValueMode::Number;
    if (!number_ok_so_far(n, false, nullptr)) return false;
  } else if (quote && (n.min_length >= 0 || n.max_length >= 0 || !n.patterns.empty())) {
    frame.mode = ValueMode::String;
    if (!string_ok_so_far(n, LexResult(), false, nullptr)) return false;
  }
  // The child frame refers to the same node as the value, while current holds the item schema, or
  // null when items may be anything. An array without array constraints gets no frame.
  if (byte == '[' && is_array_container(n)) {
    SchemaFrame child;
    child.depth = depth_before + 1;
    child.node = node;
    child.current = n.items.empty() ? nullptr : &n.items[0];
    child.is_array = true;
    path.push_back(std::move(child));
  } else if (byte == '{' && is_property_container(n)) {
    SchemaFrame child;
    child.depth = depth_before + 1;
    child.node = node;
    // This rounds up to one word for each 64 properties past 256: 257 to 320 properties give 1
    // word, and 321 give (321 - 193) / 64 = 2.
    if (n.properties.size() > 256) child.used_beyond.assign((n.properties.size() - 193) / 64, 0);
    path.push_back(std::move(child));
  }
  return true;
}

// Tries every alternative against the first byte. The first that accepts it replaces path and the
// others that accept it go to forks, so the caller keeps path only when the result is true.
bool CallDecoder::value_start(SchemaPath& path, const SchemaNode* node, uint8_t byte,
                              int depth_before, std::vector<SchemaPath>& forks, size_t produced) {
  path.back().value_node = node;
  if (node == nullptr || node->alternatives.empty())
    return start_with_node(path, node, byte, depth_before);
  // With 13 paths counted and 4 alternatives the sum is 17, over the limit of 16, so the value is
  // let through unchecked rather than refused.
  if (node->alternatives.size() + produced > kMaxAlternativePaths) {
    // Too many live forks: this value goes unconstrained.
    path.back().value_node = nullptr;
    return start_with_node(path, nullptr, byte, depth_before);
  }
  bool kept = false;
  // The copy is needed because path is overwritten by the first alternative that fits, while later
  // ones must start from the state before the value.
  const SchemaPath before = path;
  for (const SchemaNode& alt : node->alternatives) {
    SchemaPath attempt = before;
    attempt.back().value_node = &alt;
    if (!start_with_node(attempt, &alt, byte, depth_before)) continue;
    if (!kept) {
      path = std::move(attempt);
      kept = true;
    } else {
      forks.push_back(std::move(attempt));
    }
  }
  return kept;
}

bool CallDecoder::step_string_byte(SchemaFrame& frame, const LexResult& r) const {
  const SchemaNode* value = frame.value_node;
  switch (frame.mode) {
    case ValueMode::Key:
      return key_ok(frame, r);
    case ValueMode::String:
      return value == nullptr || string_ok_so_far(*value, r, false, unique_items_of(frame));
    case ValueMode::IdentifierString:
      return identifier_ok(value, r) &&
             (value == nullptr || string_ok_so_far(*value, r, true, nullptr));
    default:
      return true;
  }
}

bool CallDecoder::step_path(SchemaPath& path, uint8_t byte, const LexResult& r, int depth_before,
                            std::vector<SchemaPath>& forks) {
  SchemaFrame& frame = path.back();
  // Bytes inside a container without a schema are the lexer's business alone.
  if (frame.depth < depth_before) return true;
  const SchemaNode* value = frame.value_node;
  // A number has no closing byte of its own: the comma or bracket after it ends it. So the number
  // gets its final check first, and the same byte is then handled below as an event.
  if (r.number_ended) {
    if ((frame.mode == ValueMode::Number || frame.mode == ValueMode::IdentifierNumber) &&
        value != nullptr && !number_final_ok(*value, value_text_)) {
      return false;
    }
    frame.mode = ValueMode::Structural;
  }
  switch (r.event) {
    case LexEvent::ValueString:
    case LexEvent::ValueNumber:
    case LexEvent::ValueLiteral:
    case LexEvent::OpenArray:
    case LexEvent::OpenObject: {
      const SchemaNode* expected = frame.current;
      if (frame.is_array) {
        ++frame.items;
        // The comma case already refuses an item beyond the limit, so this matters for the first
        // item when max_items is 0.
        if (frame.node->max_items >= 0 && frame.items > frame.node->max_items) return false;
        // The current byte is the last in args_text_, so the item starts at size - 1.
        frame.item_start = static_cast<uint32_t>(args_text_.size() - 1);
      }
      return value_start(path, expected, byte, depth_before, forks, paths_.size() + forks.size());
    }
    case LexEvent::KeyOpen:
      if (!any_usable_property(frame)) return false;
      frame.mode = ValueMode::Key;
      return true;
    case LexEvent::StringContent:
    case LexEvent::EscapeStart:
    case LexEvent::EscapeByte:
    case LexEvent::UnicodeStart:
    case LexEvent::UnicodeDigit:
      return step_string_byte(frame, r);
    case LexEvent::KeyClose: {
      if (frame.mode != ValueMode::Key) return true;
      frame.mode = ValueMode::Structural;
      // While a key is written a prefix of a usable name is enough, but here the whole name must
      // match: closing "na" when only "name" exists is refused. Marking the property used makes a
      // second key of that name fail.
      for (size_t i = 0; i < frame.node->properties.size(); ++i) {
        if (property_usable(frame, i) && frame.node->properties[i].name == value_text_) {
          if (i < 256) {
            frame.used[i / 64] |= uint64_t{1} << (i % 64);
          } else {
            frame.used_beyond[i / 64 - 4] |= uint64_t{1} << (i % 64);
          }
          frame.current = &frame.node->properties[i];
          return true;
        }
      }
      return false;
    }
    case LexEvent::StringClose: {
      const ValueMode mode = frame.mode;
      frame.mode = ValueMode::Structural;
      if ((mode == ValueMode::String || mode == ValueMode::IdentifierString) && value != nullptr) {
        return string_final_ok(*value);
      }
      return true;
    }
    case LexEvent::NumberByte:
      if (frame.mode == ValueMode::Number && value != nullptr) {
        return number_ok_so_far(*value, false, unique_items_of(frame));
      }
      if (frame.mode == ValueMode::IdentifierNumber && value != nullptr) {
        return number_ok_so_far(*value, true, nullptr);
      }
      return true;
    case LexEvent::Comma: {
      if (frame.node == nullptr) return true;
      if (!frame.is_array) return any_usable_property(frame);
      const SchemaNode& n = *frame.node;
      if (n.max_items >= 0 && frame.items >= n.max_items) return false;
      // The comma is already in args_text_, so size - 1 leaves it out of the item. Other kinds of
      // item were recorded by step_paths when they ended.
      if (r.number_ended && !item_end_ok(frame, static_cast<uint32_t>(args_text_.size() - 1))) {
        return false;
      }
      // An item must still be possible: unique values of a small set may be used up.
      if (n.unique_items && frame.current != nullptr) {
        const int distinct = distinct_values(
            *frame.current, [this](const SchemaNode& node) { return satisfiable(node); });
        // With three possible values and three earlier items, a comma would promise an item that
        // cannot exist. A negative count sets no such limit.
        if (distinct >= 0 && static_cast<size_t>(distinct) <= frame.earlier_items.size()) {
          return false;
        }
      }
      return frame.current == nullptr || satisfiable(*frame.current);
    }
    case LexEvent::CloseObject:
      if (frame.node == nullptr || frame.is_array) return true;
      // An object may close only when each required property has been written. Popping the frame
      // then makes the enclosing container the top again.
      for (size_t i = 0; i < frame.node->properties.size(); ++i) {
        const bool used = i < 256 ? (frame.used[i / 64] >> (i % 64)) & 1u
                                  : (frame.used_beyond[i / 64 - 4] >> (i % 64)) & 1u;
        if (frame.node->properties[i].required && !used) return false;
      }
      path.pop_back();
      return true;
    case LexEvent::CloseArray: {
      if (frame.node == nullptr || !frame.is_array) return true;
      const SchemaNode& n = *frame.node;
      if (n.min_items >= 0 && frame.items < n.min_items) return false;
      if (n.max_items >= 0 && frame.items > n.max_items) return false;
      // The last number of an array is ended by the bracket, so its uniqueness check has to happen
      // before the frame is popped.
      if (r.number_ended && !item_end_ok(frame, static_cast<uint32_t>(args_text_.size() - 1))) {
        return false;
      }
      path.pop_back();
      return true;
    }
    default:
      return true;
  }
}

}  // namespace brisel
