// The call decoder's phase machine: the phases of the call list, the array guard and the
// value text. Each argument byte then steps the schema paths (call_decoder_paths.cc), which
// check the value being written (call_decoder_values.cc, call_decoder_identifiers.cc);
// call_decoder_queries.cc answers the driver's questions about the state.
//
// Besides checking what has been written, the decoder refuses a byte after which no byte
// could be accepted: a number that no completion can bring inside its bounds, a key or value
// whose schema no value fits (an enumeration emptied by its bounds, a required property that
// cannot be written), an item past maxItems or one no unique item can follow. The model then
// never reaches a state it cannot leave.

#include "schema/call_decoder.h"

#include <algorithm>
#include <memory>

#include "json/json_syntax.h"
#include "schema/call_decoder_internal.h"
#include "schema/satisfiability_scan.h"

namespace brisel {

namespace {

constexpr std::string_view kNameLiteral = "\"name\":\"";
constexpr std::string_view kArgumentsLiteral = ",\"arguments\":";
constexpr int32_t kMaxIdenticalRun = 5;

}  // namespace

// ---- creation and the call list ---------------------------------------------------------------

CallDecoder CallDecoder::create(const ToolSet* tools, bool require_call,
                                std::vector<std::string> allowed_tools,
                                std::string_view user_text) {
  auto inputs = std::make_shared<DecoderInputs>();
  inputs->tools = tools;
  inputs->require_call = require_call;
  inputs->allowed_tools = std::move(allowed_tools);
  inputs->user_text = std::string(user_text);
  inputs->user_text_has_digit =
      std::any_of(user_text.begin(), user_text.end(), [](char c) { return is_digit(c); });
  inputs->user_code_points_from.assign(user_text.size() + 1, 0);
  for (size_t i = user_text.size(); i-- > 0;) {
    inputs->user_code_points_from[i] =
        inputs->user_code_points_from[i + 1] + !is_continuation(static_cast<uint8_t>(user_text[i]));
  }
  if (tools != nullptr) {
    SatisfiabilityScan scan(*inputs, inputs->unsatisfiable);
    for (const CompiledTool& t : *tools) {
      const bool allowed = inputs->allowed_tools.empty() ||
                           std::find(inputs->allowed_tools.begin(), inputs->allowed_tools.end(),
                                     t.name) != inputs->allowed_tools.end();
      const bool fits = !t.declares_parameters || scan.scan(t.parameters);
      // A name stands for the first tool that has it.
      bool first = true;
      for (const CompiledTool* u = tools->data(); u != &t; ++u) first = first && u->name != t.name;
      std::string spelled;
      if (allowed && fits && first && is_valid_utf8(t.name)) append_json_escaped(t.name, spelled);
      inputs->spelled_names.push_back(std::move(spelled));
    }
    std::sort(inputs->unsatisfiable.begin(), inputs->unsatisfiable.end());
  }
  CallDecoder d;
  d.inputs_ = std::move(inputs);
  return d;
}

const std::vector<std::pair<std::string, std::string>>& CallDecoder::emitted() const {
  static const std::vector<std::pair<std::string, std::string>> kNone;
  return emitted_ ? *emitted_ : kNone;
}

bool CallDecoder::satisfiable(const SchemaNode& node) const {
  const std::vector<const SchemaNode*>& u = inputs_->unsatisfiable;
  return u.empty() || !std::binary_search(u.begin(), u.end(), &node);
}

// A tool whose arguments can only be "{}" cannot be called a second time with them.
bool CallDecoder::callable(size_t i) const {
  if (inputs_->spelled_names[i].empty()) return false;
  const CompiledTool& t = (*inputs_->tools)[i];
  if (!t.declares_parameters || !emitted_) return true;
  for (const SchemaNode& p : t.parameters.properties) {
    if (satisfiable(p) && is_valid_utf8(p.name) && !numeric_identifier_refused(p)) return true;
  }
  return std::find(emitted_->begin(), emitted_->end(), std::make_pair(t.name, std::string("{}"))) ==
         emitted_->end();
}

bool CallDecoder::any_callable() const {
  for (size_t i = 0; i < inputs_->spelled_names.size(); ++i) {
    if (callable(i)) return true;
  }
  return false;
}

bool CallDecoder::accept(std::string_view text) {
  for (char c : text) {
    if (!accept_char(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

bool CallDecoder::accept_char(uint8_t byte) {
  if (!inputs_) return false;
  switch (phase_) {
    case DecoderPhase::ListStart:
      if (byte != '[') return false;
      phase_ = DecoderPhase::CallOpen;
      return true;
    case DecoderPhase::CallOpen:
    case DecoderPhase::NextCall:
      if (byte == '{' && any_callable()) {
        phase_ = DecoderPhase::NameKey;
        literal_ = kNameLiteral;
        literal_pos_ = 0;
        return true;
      }
      if (phase_ == DecoderPhase::CallOpen && byte == ']' && !inputs_->require_call) {
        phase_ = DecoderPhase::Done;
        return true;
      }
      return false;
    case DecoderPhase::NameKey:
    case DecoderPhase::ArgumentsKey:
      if (literal_pos_ >= literal_.size() || byte != static_cast<uint8_t>(literal_[literal_pos_])) {
        return false;
      }
      if (++literal_pos_ == literal_.size()) {
        if (phase_ == DecoderPhase::NameKey) {
          phase_ = DecoderPhase::Name;
          name_text_.clear();
        } else {
          start_arguments();
        }
      }
      return true;
    case DecoderPhase::Name:
      return accept_name_byte(byte);
    case DecoderPhase::Arguments:
      return accept_argument_byte(byte);
    case DecoderPhase::CallClose:
      if (byte != '}') return false;
      phase_ = DecoderPhase::AfterCall;
      return true;
    case DecoderPhase::AfterCall:
      if (byte == ']') {
        phase_ = DecoderPhase::Done;
        return true;
      }
      if (byte == ',' && any_callable()) {
        phase_ = DecoderPhase::NextCall;
        return true;
      }
      return false;
    case DecoderPhase::Done:
      return false;
  }
  return false;
}

// Names are matched as they are written inside the quotes, escapes included, so a name with
// a quote or a backslash is still written as valid JSON.
bool CallDecoder::accept_name_byte(uint8_t byte) {
  const std::vector<std::string>& names = inputs_->spelled_names;
  if (byte == '"') {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name_text_ && callable(i)) {
        tool_ = &(*inputs_->tools)[i];
        phase_ = DecoderPhase::ArgumentsKey;
        literal_ = kArgumentsLiteral;
        literal_pos_ = 0;
        return true;
      }
    }
    return false;
  }
  name_text_ += static_cast<char>(byte);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].starts_with(name_text_) && callable(i)) {
      return true;
    }
  }
  return false;
}

void CallDecoder::start_arguments() {
  phase_ = DecoderPhase::Arguments;
  lexer_ = JsonLexer();
  args_text_.clear();
  guards_.clear();
  value_text_.clear();
  value_chars_ = 0;
  pending_high_surrogate_ = 0;
  unicode_value_ = 0;
  paths_.clear();
  SchemaFrame root;
  root.depth = 0;
  root.current = &tool_->parameters;
  paths_.push_back(SchemaPath{root});
}

bool CallDecoder::accept_argument_byte(uint8_t byte) {
  if (args_text_.empty() && byte != '{') return false;
  const int depth_before = lexer_.depth();
  const LexResult r = lexer_.feed(byte);
  if (r.event == LexEvent::Reject) return false;
  if ((r.event == LexEvent::OpenArray || r.event == LexEvent::OpenObject) &&
      lexer_.depth() > kMaxArgumentDepth) {
    return false;
  }
  // From here on the byte is part of the text; positions below refer to it as size() - 1.
  args_text_ += static_cast<char>(byte);
  update_guard(r, depth_before);
  if (r.event == LexEvent::Comma && guard_rejects_comma()) return false;
  update_value_text(byte, r);
  if (tool_->declares_parameters && !step_paths(byte, r, depth_before)) return false;
  if (repeats_emitted_call()) return false;
  if (lexer_.complete()) {
    std::pair<std::string, std::string> call(tool_->name, args_text_);
    if (emitted_ && std::find(emitted_->begin(), emitted_->end(), call) != emitted_->end()) {
      return false;
    }
    auto calls = emitted_
                     ? std::make_shared<std::vector<std::pair<std::string, std::string>>>(*emitted_)
                     : std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    calls->push_back(std::move(call));
    emitted_ = std::move(calls);
    phase_ = DecoderPhase::CallClose;
  }
  return true;
}

// A call may not be emitted twice. When an argument value has just ended, no property is
// left to add and "}" would repeat an earlier call, the value is refused while it can still
// become something else.
bool CallDecoder::repeats_emitted_call() const {
  if (!emitted_ || lexer_.depth() != 1 || !tool_->declares_parameters) return false;
  std::pair<std::string, std::string> call(tool_->name, args_text_);
  if (lexer_.mode() == JsonLexer::Mode::InLiteral) {
    call.second += lexer_.literal_rest();  // a literal has one way to end: refuse its start
  } else if (lexer_.mode() != JsonLexer::Mode::Between ||
             lexer_.expect() != JsonLexer::Expect::CommaOrObjectEnd) {
    return false;
  }
  call.second += '}';
  if (std::find(emitted_->begin(), emitted_->end(), call) == emitted_->end()) return false;
  for (const SchemaPath& path : paths_) {
    if (path.back().node != nullptr && any_usable_property(path.back())) return false;
  }
  return true;
}

// ---- array guard ----------------------------------------------------------------------------

void CallDecoder::update_guard(const LexResult& r, int depth_before) {
  const uint32_t here = static_cast<uint32_t>(args_text_.size() - 1);  // this byte
  auto finish_item = [this](ArrayGuard& g, uint32_t end) {
    if (!g.in_item) return;
    ++g.finished;
    const std::string_view text(args_text_);
    const bool same = g.has_previous && end - g.item_begin == g.previous_end - g.previous_begin &&
                      text.substr(g.item_begin, end - g.item_begin) ==
                          text.substr(g.previous_begin, g.previous_end - g.previous_begin);
    g.identical = same ? g.identical + 1 : 0;
    g.previous_begin = g.item_begin;
    g.previous_end = end;
    g.has_previous = true;
    g.in_item = false;
  };
  // A number item ends at the byte after it, which is not part of its text.
  if (r.number_ended && !guards_.empty() && guards_.back().depth == depth_before) {
    finish_item(guards_.back(), here);
  }
  const bool value_start = r.event == LexEvent::ValueString || r.event == LexEvent::ValueNumber ||
                           r.event == LexEvent::ValueLiteral || r.event == LexEvent::OpenArray ||
                           r.event == LexEvent::OpenObject;
  if (value_start && !guards_.empty() && guards_.back().depth == depth_before) {
    guards_.back().in_item = true;
    guards_.back().item_begin = here;
  }
  if (r.event == LexEvent::OpenArray) {
    ArrayGuard g;
    g.depth = depth_before + 1;
    guards_.push_back(g);
  }
  if (r.value_ended) {
    if (r.event == LexEvent::CloseArray && !guards_.empty() &&
        guards_.back().depth == depth_before) {
      guards_.pop_back();
    }
    if (!guards_.empty() && guards_.back().depth == lexer_.depth()) {
      finish_item(guards_.back(), here + 1);
    }
  }
}

bool CallDecoder::guard_rejects_comma() const {
  if (guards_.empty() || guards_.back().depth != lexer_.depth() || !lexer_.in_array()) return false;
  const ArrayGuard& g = guards_.back();
  return g.finished >= kMaxArrayItems || g.identical > kMaxIdenticalRun;
}

// ---- value text -----------------------------------------------------------------------------

void CallDecoder::update_value_text(uint8_t byte, const LexResult& r) {
  auto append_code_point = [this](uint32_t cp) {
    append_utf8(cp, value_text_);
    ++value_chars_;
  };
  auto flush_high = [&] {
    if (pending_high_surrogate_ != 0) append_code_point(pending_high_surrogate_);
    pending_high_surrogate_ = 0;
  };
  switch (r.event) {
    case LexEvent::ValueString:
    case LexEvent::KeyOpen:
      value_text_.clear();
      value_chars_ = 0;
      pending_high_surrogate_ = 0;
      ++string_serial_;
      break;
    case LexEvent::StringContent:
      flush_high();
      value_text_ += static_cast<char>(byte);
      if (!is_continuation(byte)) ++value_chars_;
      break;
    case LexEvent::EscapeByte: {
      flush_high();
      const char control = control_escape_value(static_cast<char>(byte));
      append_code_point(control != 0 ? static_cast<uint8_t>(control) : byte);
      break;
    }
    case LexEvent::UnicodeStart:
      unicode_value_ = 0;
      break;
    case LexEvent::UnicodeDigit: {
      const uint32_t digit = is_digit(byte) ? byte - '0' : (byte | 0x20) - 'a' + 10;
      unicode_value_ = unicode_value_ * 16 + digit;
      if (lexer_.unicode_left() != 0) break;
      const uint32_t cp = unicode_value_;
      if (pending_high_surrogate_ != 0 && cp >= 0xDC00 && cp <= 0xDFFF) {
        append_code_point(0x10000 + ((pending_high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00));
        pending_high_surrogate_ = 0;
        break;
      }
      flush_high();
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        pending_high_surrogate_ = cp;
      } else {
        append_code_point(cp);
      }
      break;
    }
    case LexEvent::StringClose:
    case LexEvent::KeyClose:
      flush_high();
      break;
    case LexEvent::ValueNumber:
      value_text_.assign(1, static_cast<char>(byte));
      value_chars_ = 1;
      break;
    case LexEvent::NumberByte:
      value_text_ += static_cast<char>(byte);
      ++value_chars_;
      break;
    default:
      break;
  }
}

}  // namespace brisel
