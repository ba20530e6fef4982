// Reading a synthetic model spec from a JSON configuration file. The text is untrusted: every
// number is range-checked, unknown and repeated keys are errors, and the finished spec must
// pass check_spec (which bounds the image size) before anyone generates from it.

#include <charconv>
#include <cmath>
#include <set>

#include "json/json_parser.h"
#include "json/json_value.h"
#include "model_writer/synthetic_model.h"

namespace brisel {
namespace {

// Builds a synthetic model spec from JSON text by laying the given members over defaults or a
// named base. spec_from_json applies base, then vocab_size, then the remaining members through
// read_member, so their order in the text does not matter. read_member looks plain 32-bit words up
// in tables of member pointers, where a new one takes a single row, and sends the other keys to
// their own readers. Readers write straight into the spec being built and return false at the
// first bad value, upon which the whole spec is dropped.
struct ConfigField {
  std::string_view name;
  uint32_t ModelConfig::*member;
};

// The 32-bit header words a configuration may set; tag, tensor_count and codebook_words belong
// to the writer.
constexpr ConfigField kConfigFields[] = {
    {"kv_position_cap", &ModelConfig::kv_position_cap},
    {"kv_code_bits", &ModelConfig::kv_code_bits},
    {"vocab_rows", &ModelConfig::vocab_rows},
    {"tokenizer_vocab", &ModelConfig::tokenizer_vocab},
    {"d_model", &ModelConfig::d_model},
    {"n_heads", &ModelConfig::n_heads},
    {"n_kv_heads", &ModelConfig::n_kv_heads},
    {"n_layers", &ModelConfig::n_layers},
    {"head_dim", &ModelConfig::head_dim},
    {"v_head_dim", &ModelConfig::v_head_dim},
    {"max_positions", &ModelConfig::max_positions},
    {"mixer_width", &ModelConfig::mixer_width},
    {"n_streams", &ModelConfig::n_streams},
    {"window", &ModelConfig::window},
    {"qkv_conv_taps", &ModelConfig::qkv_conv_taps},
    {"memory_buckets", &ModelConfig::memory_buckets},
    {"memory_width", &ModelConfig::memory_width},
    {"memory_heads", &ModelConfig::memory_heads},
    {"memory_conv_taps", &ModelConfig::memory_conv_taps},
    {"memory_conv_dilation", &ModelConfig::memory_conv_dilation},
    {"memory_seed_stride", &ModelConfig::memory_seed_stride},
    {"memory_orders", &ModelConfig::memory_orders},
    {"memory_modules", &ModelConfig::memory_modules},
};

// Same scheme as ConfigField, for words that sit in SyntheticSpec itself and not in its config.
struct SpecField {
  std::string_view name;
  uint32_t SyntheticSpec::*member;
};
constexpr SpecField kSpecFields[] = {
    {"embedding_outputs", &SyntheticSpec::embedding_outputs},
    {"head_channels", &SyntheticSpec::head_channels},
    {"head_queries", &SyntheticSpec::head_queries},
};

// The order is tied to HeadCode: read_head_code turns position i into code i + 1, so "score"
// becomes 2. Reordering the names or inserting one changes the codes produced.
constexpr std::string_view kHeadNames[] = {"embedding", "score", "three_way"};

bool fail(std::string* message, std::string text) {
  if (message) *message = std::move(text);
  return false;
}

// A JSON number written as a plain non-negative integer (digits only) not above `limit`.
bool read_unsigned(const JsonValue& v, uint64_t limit, std::string_view key, uint64_t& out,
                   std::string* message) {
  const std::string& t = v.text;
  const bool digits = v.kind == JsonKind::Number && !t.empty() &&
                      t.find_first_not_of("0123456789") == std::string::npos;
  uint64_t value = 0;
  bool in_range = false;
  if (digits) {
    // Digits that exceed 64 bits set ec, so they get the same message as a value above limit. With
    // limit UINT32_MAX, 4294967295 passes and 4294967296 does not.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    in_range = ec == std::errc() && end == t.data() + t.size() && value <= limit;
  }
  if (!in_range) {
    return fail(message,
                std::string(key) + ": expected a whole number from 0 to " + std::to_string(limit));
  }
  out = value;
  return true;
}

bool read_u32(const JsonValue& v, std::string_view key, uint32_t& out, std::string* message) {
  uint64_t value = 0;
  if (!read_unsigned(v, UINT32_MAX, key, value, message)) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

template <size_t N>
bool read_u32_array(const JsonValue& v, std::string_view key, std::array<uint32_t, N>& out,
                    std::string* message) {
  if (v.kind != JsonKind::Array || v.items.size() > N) {
    return fail(message, std::string(key) + ": expected an array of at most " + std::to_string(N) +
                             " numbers");
  }
  // The array replaces what a base had put there and does not merge with it: with N = 3, [5] over
  // {2, 3, 4} gives {5, 0, 0}, and [] clears it.
  out.fill(0);
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (!read_u32(v.items[i], key, out[i], message)) return false;
  }
  return true;
}

bool read_rope_base(const JsonValue& v, float& out, std::string* message) {
  float value = 0.0f;
  bool ok = v.kind == JsonKind::Number;
  if (ok) {
    const char* end = v.text.data() + v.text.size();
    // Unlike the integer readers, this accepts forms such as 1e4. A number beyond the float range,
    // such as 1e39, is refused through ec.
    auto [stop, ec] = std::from_chars(v.text.data(), end, value);
    ok = ec == std::errc() && stop == end && std::isfinite(value) && value > 0.0f;
  }
  if (!ok) return fail(message, "rope_base: expected a finite number above 0");
  out = value;
  return true;
}

// A code width 0..5, or "half" where `allow_half`.
bool read_width(const JsonValue& v, bool allow_half, std::string_view key, int32_t& out,
                std::string* message) {
  // Where "half" is not allowed, the string falls through to read_unsigned, which refuses it for
  // not being a number.
  if (allow_half && v.kind == JsonKind::String && v.text == "half") {
    out = kHalfSlot;
    return true;
  }
  uint64_t value = 0;
  if (!read_unsigned(v, 5, key, value, message)) return false;
  out = static_cast<int32_t>(value);
  return true;
}

bool read_code_widths(const JsonValue& v, SyntheticSpec& spec, std::string* message) {
  if (v.kind != JsonKind::Object) return fail(message, "code_widths: expected an object");
  // Roles that are not listed keep the width a base gave them, since spec.code_widths is not
  // cleared here.
  std::set<std::string_view> seen;
  for (const JsonMember& m : v.members) {
    if (!seen.insert(m.key).second) return fail(message, "code_widths: repeated key " + m.key);
    int32_t width = 0;
    if (!read_width(m.value, false, m.key, width, message)) return false;
    if (m.key == "default") {
      spec.default_code_width = static_cast<uint32_t>(width);
      continue;
    }
    bool found = false;
    // The search relies on the TensorRole values running from 0 without gaps up to FinalNorm; a
    // role placed after FinalNorm would be reported as unknown.
    for (int r = 0; r <= static_cast<int>(TensorRole::FinalNorm) && !found; ++r) {
      const TensorRole role = static_cast<TensorRole>(r);
      if (code_width_role_name(role) == m.key) {
        spec.code_widths[role] = static_cast<uint32_t>(width);
        found = true;
      }
    }
    if (!found) return fail(message, "code_widths: unknown role " + m.key);
  }
  return true;
}

bool read_head_code(const JsonValue& v, HeadCode& out, std::string* message) {
  for (size_t i = 0; i < std::size(kHeadNames); ++i) {
    if (v.kind == JsonKind::String && v.text == kHeadNames[i]) {
      out = static_cast<HeadCode>(i + 1);
      return true;
    }
  }
  return fail(message, "heads: a head is \"embedding\", \"score\" or \"three_way\"");
}

bool read_head(const JsonValue& v, HeadSpec& head, std::string* message) {
  // The short form sets only the code; slot_widths keep the defaults of a new HeadSpec.
  if (v.kind == JsonKind::String) return read_head_code(v, head.code, message);
  if (v.kind != JsonKind::Object) {
    return fail(message, "heads: each item is a head name or an object");
  }
  std::set<std::string_view> seen;
  bool has_code = false;
  for (const JsonMember& m : v.members) {
    if (!seen.insert(m.key).second) return fail(message, "heads: repeated key " + m.key);
    if (m.key == "code") {
      if (!read_head_code(m.value, head.code, message)) return false;
      has_code = true;
    } else if (m.key == "slots") {
      if (m.value.kind != JsonKind::Array || m.value.items.size() != 3) {
        return fail(message, "heads: slots holds three widths (slots 0, 2 and 4)");
      }
      // Position i indexes slot_widths and is not the slot number: in [4, "half", 0] the "half"
      // belongs to slot 2 and lands in slot_widths[1].
      for (size_t i = 0; i < 3; ++i) {
        if (!read_width(m.value.items[i], true, "heads slots", head.slot_widths[i], message)) {
          return false;
        }
      }
    } else {
      return fail(message, "heads: unknown key " + m.key);
    }
  }
  // Tested after the loop because "code" may follow "slots" in the object. "slots" itself is
  // optional.
  return has_code || fail(message, "heads: an object head needs \"code\"");
}

bool read_heads(const JsonValue& v, SyntheticSpec& spec, std::string* message) {
  if (v.kind != JsonKind::Array || v.items.size() > 3) {
    return fail(message, "heads: expected an array of at most three heads");
  }
  // A heads list replaces the heads of a base as a whole, and an empty list removes them. A
  // failure halfway leaves a partial list, but spec_from_json then discards the spec.
  spec.heads.clear();
  for (const JsonValue& item : v.items) {
    HeadSpec head;
    if (!read_head(item, head, message)) return false;
    spec.heads.push_back(head);
  }
  return true;
}

// One member of the top-level object other than "base" and "vocab_size".
bool read_member(const JsonMember& m, SyntheticSpec& spec, std::string* message) {
  ModelConfig& c = spec.config;
  for (const ConfigField& f : kConfigFields) {
    // Returns the outcome of the read at the first match, so a bad value for a known key is not
    // reported as an unknown key.
    if (m.key == f.name) return read_u32(m.value, f.name, c.*f.member, message);
  }
  for (const SpecField& f : kSpecFields) {
    if (m.key == f.name) return read_u32(m.value, f.name, spec.*f.member, message);
  }
  // A 64-bit word cannot go through kConfigFields, whose members are uint32_t, so it is read here
  // with the full 64-bit limit.
  if (m.key == "global_layer_mask") {
    return read_unsigned(m.value, UINT64_MAX, m.key, c.global_layer_mask, message);
  }
  if (m.key == "rope_base") return read_rope_base(m.value, c.rope_base, message);
  if (m.key == "memory_ngram_len") {
    return read_u32_array(m.value, m.key, c.memory_ngram_len, message);
  }
  if (m.key == "memory_layers") return read_u32_array(m.value, m.key, c.memory_layers, message);
  if (m.key == "code_widths") return read_code_widths(m.value, spec, message);
  if (m.key == "heads") return read_heads(m.value, spec, message);
  return fail(message, "unknown key " + m.key);
}

}  // namespace

std::optional<SyntheticSpec> spec_from_json(std::string_view text, std::string* message) {
  const JsonValue root = parse_json(text);
  if (root.kind != JsonKind::Object) {
    fail(message, "the configuration is not a JSON object");
    return std::nullopt;
  }
  // Repeats are refused before the lookups below, so base and vocab_size have at most one
  // candidate each.
  std::set<std::string_view> seen;
  for (const JsonMember& m : root.members) {
    if (!seen.insert(m.key).second) {
      fail(message, "repeated key " + m.key);
      return std::nullopt;
    }
  }

  SyntheticSpec spec;
  // Serves a configuration without a base; a named base overwrites the whole spec, this value
  // included.
  spec.config.rope_base = 10000.0f;
  if (const JsonValue* base = find_member(root, "base")) {
    std::optional<SyntheticSpec> named;
    if (base->kind == JsonKind::String) named = named_spec(base->text);
    if (!named) {
      fail(message, "base: expected \"tiny\", \"full\" or \"bench\"");
      return std::nullopt;
    }
    spec = *named;
  }
  if (const JsonValue* vocab = find_member(root, "vocab_size")) {
    if (!read_u32(*vocab, "vocab_size", spec.config.vocab_rows, message)) return std::nullopt;
    // Zero makes the piece count below follow vocab_rows. Explicit members are read later and win:
    // "vocab_size" 200 with "vocab_rows" 300 ends with 300 rows, whichever comes first in the
    // text.
    spec.config.tokenizer_vocab = 0;
  }
  for (const JsonMember& m : root.members) {
    // Both were applied above, and read_member would refuse them as unknown keys.
    if (m.key == "base" || m.key == "vocab_size") continue;
    if (!read_member(m, spec, message)) return std::nullopt;
  }
  // A base's trained vocabulary fits only its own piece count; another count gets the
  // synthetic vocabulary of that size.
  const uint64_t pieces =
      spec.config.tokenizer_vocab != 0 ? spec.config.tokenizer_vocab : spec.config.vocab_rows;
  // With a base of 4096 pieces, vocab_size 5000 gives pieces = 5000 and resets the tokenizer,
  // while 4096 keeps it. This has to follow the member loop, which can still change both counts.
  if (spec.tokenizer.pieces.size() != pieces) spec.tokenizer = TokenizerSpec{};
  // Runs last so that it judges the spec exactly as it is returned, tokenizer reset included.
  if (!check_spec(spec, message)) return std::nullopt;
  return spec;
}

}  // namespace brisel
