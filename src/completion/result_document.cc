// Composing and writing the result document of a turn, and the lenient JSON syntax scan that
// decides whether a call list is accepted.

#include "completion/result_document.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json/json_value.h"
#include "json/number_text.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

constexpr std::string_view kTruncatedError = "tool call truncated: token budget exhausted";
constexpr std::string_view kMalformedPrefix = "malformed function_calls JSON: ";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_trim_byte(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_trim_byte(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_byte(s.back())) s.remove_suffix(1);
  return s;
}

// An index past the end answers false, so utf8_length can ask for continuation bytes without
// checking the length first, and a character cut off by the end of the text counts as ill-formed.
bool in_range(std::string_view s, size_t i, uint8_t lo, uint8_t hi) {
  if (i >= s.size()) return false;
  const uint8_t b = static_cast<uint8_t>(s[i]);
  return b >= lo && b <= hi;
}

// Bytes of the well-formed UTF-8 character at s[i] (no overlong forms, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_length(std::string_view s, size_t i) {
  const uint8_t b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return 1;
  // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so none of them
  // is a valid first byte; they fall through to the final 0.
  if (b >= 0xC2 && b <= 0xDF) return in_range(s, i + 1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate (U+D800 to U+DFFF), so these two first bytes narrow the range.
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b == 0xED ? 0x9F : 0xBF;
    return in_range(s, i + 1, lo, hi) && in_range(s, i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // F0 followed by less than 90 would fit in three bytes, and F4 followed by more than 8F would
    // lie above U+10FFFF.
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    return in_range(s, i + 1, lo, hi) && in_range(s, i + 2, 0x80, 0xBF) &&
                   in_range(s, i + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// "%.*f" of a finite value; a non-finite one (a broken head or clock) is written as zero so
// the document stays JSON.
std::string number(double v, int decimals) {
  return format_fixed(std::isfinite(v) ? v : 0.0, decimals);
}

void append_quoted(std::string_view text, std::string& out) {
  out += '"';
  out += escape_text(text);
  out += '"';
}

// A zero, negative or NaN duration fails the comparison and gives 0, so a turn that decoded
// nothing does not divide by zero.
double per_second(double count, double seconds) { return seconds > 0.0 ? count / seconds : 0.0; }

// Lenient scan pieces; each returns false when the text does not fit, moving `pos` past what
// it read otherwise.
void skip_space(std::string_view t, size_t& pos) {
  while (pos < t.size() && is_space(t[pos])) ++pos;
}

bool scan_string(std::string_view t, size_t& pos) {
  if (pos >= t.size() || t[pos] != '"') return false;
  for (++pos; pos < t.size(); ++pos) {
    // The byte after a backslash is skipped whatever it is, so an escaped quote does not end the
    // string. A backslash as the last byte runs past the end and the scan fails.
    if (t[pos] == '\\') {
      ++pos;
    } else if (t[pos] == '"') {
      ++pos;
      return true;
    }
  }
  return false;
}

bool scan_scalar(std::string_view t, size_t& pos) {
  if (pos >= t.size()) return false;
  if (t[pos] == '"') return scan_string(t, pos);
  // A word is matched as a prefix only: "trueish" is read as true here, and the caller then fails
  // on the "i", where it expects a comma, a closing bracket or the end.
  for (std::string_view word : {"true", "false", "null"}) {
    if (t.substr(pos).starts_with(word)) {
      pos += word.size();
      return true;
    }
  }
  const bool minus = t[pos] == '-';
  if (minus) ++pos;
  const size_t start = pos;
  while (pos < t.size() && ((t[pos] >= '0' && t[pos] <= '9') || t[pos] == '+' || t[pos] == '-' ||
                            t[pos] == '.' || t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
  }
  // Without a minus at least one number character must have been read; otherwise a stray byte such
  // as "x" would pass as a value of no length. A minus alone is enough.
  return minus || pos > start;
}

// A member's key and colon, with the whitespace around them.
bool scan_key(std::string_view t, size_t& pos) {
  skip_space(t, pos);
  if (!scan_string(t, pos)) return false;
  skip_space(t, pos);
  if (pos >= t.size() || t[pos] != ':') return false;
  ++pos;
  return true;
}

}  // namespace

// An ill-formed sequence is left one byte at a time, so each of its bytes can give its own
// replacement: the cut character E2 82 becomes two U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string escape_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Well-formed characters of several bytes are copied whole. Past this point the byte is ASCII,
    // so the switch sees only values below 0x80.
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (b) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  return out;
}

// The trimmed view points into what decode() returns, so it is copied into a string within the
// same expression, before a temporary there would be destroyed.
std::string decode_trimmed(const Tokenizer& tokenizer, std::span<const int32_t> ids) {
  return std::string(trimmed(tokenizer.decode(ids)));
}

// The outer loop reads one value and the inner loop deals with what follows it. For [1,{"a":2}]
// the outer loop opens the list and reads 1, the inner one takes the comma, the outer one opens
// the object after its key and reads 2, and the inner one closes both containers and finds the
// end.
bool json_syntax_ok(std::string_view t) {
  // Open containers, innermost last: '[' or '{'.
  std::string open;
  size_t pos = 0;
  for (;;) {
    // A value is expected at pos.
    skip_space(t, pos);
    if (pos >= t.size() || open.size() > static_cast<size_t>(kMaxJsonDepth)) return false;
    const char c = t[pos];
    if (c == '[' || c == '{') {
      ++pos;
      skip_space(t, pos);
      const char close = c == '[' ? ']' : '}';
      // An empty container is a complete value and is never pushed. A closing bracket is looked
      // for only here and after a value, so [1,] fails: after the comma "]" is not a value.
      if (pos < t.size() && t[pos] == close) {
        ++pos;
      } else {
        open += c;
        // An object's key is read together with its opening brace, and later keys with their
        // comma, so the top of the outer loop expects a value in objects and lists alike.
        if (c == '{' && !scan_key(t, pos)) return false;
        continue;
      }
    } else if (!scan_scalar(t, pos)) {
      return false;
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      skip_space(t, pos);
      // With nothing open the value just read was the whole document, so anything left after the
      // whitespace makes the text invalid.
      if (open.empty()) return pos == t.size();
      if (pos >= t.size()) return false;
      const char close = open.back() == '[' ? ']' : '}';
      if (t[pos] == close) {
        ++pos;
        open.pop_back();
        continue;
      }
      if (t[pos] != ',') return false;
      ++pos;
      if (open.back() == '{' && !scan_key(t, pos)) return false;
      break;
    }
  }
}

// A finished call ("get", "{}") gives [{"name":"get","arguments":{}}]. Names and arguments go in
// as they stand, without escaping, so the scan at the end decides whether the joined text is still
// one JSON value.
std::optional<std::string> salvage_calls(
    const std::vector<std::pair<std::string, std::string>>& emitted) {
  if (emitted.empty()) return std::nullopt;
  std::string text = "[";
  for (size_t i = 0; i < emitted.size(); ++i) {
    if (i > 0) text += ',';
    text += "{\"name\":\"";
    text += emitted[i].first;
    text += "\",\"arguments\":";
    text += emitted[i].second;
    text += '}';
  }
  text += ']';
  if (!json_syntax_ok(text)) return std::nullopt;
  return text;
}

double turn_confidence(std::span<const double> call_probs, double log_sum, int32_t content_count,
                       std::optional<double> score) {
  double confidence;
  if (call_probs.empty()) {
    // This is the geometric mean of the token probabilities: a log sum of -2 over 4 tokens gives
    // exp(-0.5), about 0.61.
    confidence = content_count >= 1 ? std::exp(log_sum / content_count) : 0.0;
  } else {
    confidence = call_probs[0];
    for (double p : call_probs) {
      if (std::isnan(confidence)) break;
      if (std::isnan(p) || p < confidence) confidence = p;
    }
  }
  if (score.has_value()) {
    const double s = *score;
    if (std::isnan(s)) return s;
    // The score can only lower the result: with call probabilities 0.9 and 0.6, a score of 0.75
    // leaves 0.6, 0.4 gives 0.4, and -1 is ignored.
    if (s >= 0.0 && s < confidence) confidence = s;  // false for a NaN confidence: it stays
  }
  return confidence;
}

bool holds_back(double confidence, const RepairFlags& flags, bool triggered) {
  if (triggered) return flags.calls_contradicted;
  // The finite test is needed because a NaN compares false with the threshold and would otherwise
  // let the calls through.
  return !std::isfinite(confidence) || confidence < kHoldBackConfidence || flags.calls_doubtful;
}

// The order of the steps matters: salvage decides what text is judged, acceptance decides whether
// repair runs, and the validation and the declared names then work on the repaired text.
ComposedResult compose_result(const ResultInputs& outcome, const ResultHooks& hooks) {
  ComposedResult result;
  ResultFields& f = result.fields;
  std::string calls = outcome.calls_text;
  bool truncated = outcome.truncated;
  if (truncated) {
    if (std::optional<std::string> salvaged = salvage_calls(outcome.emitted)) {
      calls = std::move(*salvaged);
      // A salvaged list counts as a complete one from here on, so the turn reports success with
      // the calls that were finished.
      truncated = false;
    }
  }
  const bool ok = !truncated && (!outcome.has_call_tokens || json_syntax_ok(calls));
  const bool accepted = outcome.has_call_tokens && ok;

  RepairFlags flags;
  if (!outcome.is_tool_result && accepted && calls != "[]" && hooks.repair_calls) {
    calls = hooks.repair_calls(calls, flags);
  }

  f.is_call = outcome.has_call_tokens;
  f.failure = truncated ? CallFailure::Truncated : ok ? CallFailure::None : CallFailure::Malformed;
  // Repair runs on accepted lists only, so the error quotes the calls text as the model wrote it.
  if (f.failure == CallFailure::Malformed) f.malformed_calls = calls;
  f.reasoning = outcome.reasoning_text;
  // A turn without calls and without reasoning shows its answer under "reasoning"; when both exist
  // the reasoning is the one shown.
  if (!outcome.has_call_tokens && f.reasoning.empty()) f.reasoning = outcome.answer_text;

  std::optional<double> score;
  if (hooks.score_probability) score = hooks.score_probability();
  f.confidence = turn_confidence(outcome.call_probs, outcome.log_sum, outcome.content_count, score);
  f.prefill_tps = per_second(outcome.input_token_count, outcome.prefill_seconds);
  f.decode_tps = per_second(outcome.generated, outcome.decode_seconds);
  f.peak_ram_mb = outcome.peak_ram_mb;

  // The list is compared with "[]" again because repair may have emptied it. In that case both
  // call lists stay "[]" and no validation is written.
  const bool listed = accepted && calls != "[]";
  if (listed) {
    f.has_validation = true;
    if (hooks.ungrounded) f.ungrounded = hooks.ungrounded(calls);
    if (hooks.query_negated) f.negation = hooks.query_negated();
    // Names are restored last, after the hooks above have read the calls text in its internal
    // names.
    const std::string restored =
        hooks.restore_declared_names ? hooks.restore_declared_names(calls) : calls;
    const bool held = holds_back(f.confidence, flags, !outcome.triggered.empty());
    (held ? f.suppressed_calls : f.function_calls) = restored;
    result.awaiting_tool_result = !held;
  }
  result.document = write_result_document(f);
  return result;
}

std::string write_result_document(const ResultFields& f) {
  std::string d = "{\"type\":";
  d += f.is_call ? "\"call\"" : "\"respond\"";
  d += ",\"success\":";
  d += f.failure == CallFailure::None ? "true" : "false";
  d += ",\"error\":";
  switch (f.failure) {
    case CallFailure::None:
      d += "null";
      break;
    case CallFailure::Truncated:
      append_quoted(kTruncatedError, d);
      break;
    case CallFailure::Malformed:
      append_quoted(std::string(kMalformedPrefix) + f.malformed_calls, d);
      break;
    case CallFailure::NoRoom:
      append_quoted(f.no_room_error, d);
      break;
  }
  d += ",\"error_code\":";
  d += f.failure == CallFailure::None        ? "null"
       : f.failure == CallFailure::Truncated ? "\"truncated\""
       : f.failure == CallFailure::Malformed ? "\"malformed\""
                                             : "\"context_exceeded\"";
  d += ",\"reason\":";
  d += f.failure == CallFailure::None ? "null" : "\"runtime_failure\"";
  d += ",\"function_calls\":";
  // The call lists are already JSON and go in unquoted, so only ill-formed UTF-8 is replaced;
  // escaping them would turn their own quotes into text.
  d += valid_utf8(f.function_calls);
  d += ",\"suppressed_calls\":";
  d += valid_utf8(f.suppressed_calls);
  d += ",\"reasoning\":";
  if (f.reasoning.empty()) {
    d += "null";
  } else {
    append_quoted(f.reasoning, d);
  }
  d += ",\"confidence\":" + number(f.confidence, 4);
  d += ",\"prefill_tps\":" + number(f.prefill_tps, 1);
  d += ",\"decode_tps\":" + number(f.decode_tps, 1);
  d += ",\"peak_ram_mb\":" + number(f.peak_ram_mb, 1);
  if (f.has_validation) {
    d += ",\"validation\":{\"ungrounded\":[";
    for (size_t i = 0; i < f.ungrounded.size(); ++i) {
      if (i > 0) d += ',';
      append_quoted(f.ungrounded[i], d);
    }
    d += "],\"negation\":";
    d += f.negation ? "true" : "false";
    d += '}';
  }
  d += '}';
  return d;
}

std::string no_room_document(std::string_view error, double peak_ram_mb) {
  ResultFields f;
  f.failure = CallFailure::NoRoom;
  f.no_room_error = std::string(error);
  f.peak_ram_mb = peak_ram_mb;
  return write_result_document(f);
}

// The constants are written by hand in the formats number() would give. This document carries
// neither "error_code" nor "reason".
std::string empty_tools_document(double prefill_tps, double peak_ram_mb) {
  std::string d =
      "{\"type\":\"call\",\"success\":true,\"error\":null,\"function_calls\":[],"
      "\"suppressed_calls\":[],\"reasoning\":\"no tools declared, returning the empty call\","
      "\"confidence\":1.0000";
  d += ",\"prefill_tps\":" + number(prefill_tps, 1);
  d += ",\"decode_tps\":0.0";
  d += ",\"peak_ram_mb\":" + number(peak_ram_mb, 1);
  d += '}';
  return d;
}

void copy_result(std::string_view document, char* out, int32_t out_capacity) {
  if (out == nullptr || out_capacity <= 0) return;
  // One byte is reserved for the NUL: capacity 5 and a document of 10 bytes copy 4 bytes and end
  // at out[4]; capacity 1 leaves an empty string.
  const size_t n = std::min(static_cast<size_t>(out_capacity) - 1, document.size());
  std::memcpy(out, document.data(), n);
  out[n] = '\0';
}

}  // namespace brisel
