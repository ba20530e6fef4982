// Reading and checking the header, codebook and tensor table of a .tarn image.

#include "model/tarn_container.h"

#include <string>
#include <utility>

#include "runtime/little_endian.h"
#include "runtime/warning.h"

namespace brisel {
namespace {

// Turns the raw bytes of an image into a checked ModelConfig, codebook and list of TensorViews,
// and holds the byte codecs that also write header and table entries. parse_image drives the
// reading: tag, header words, config_error, codebook, then entry_error on each table entry, and
// the first failure ends the parse through fail. The order matters, because no field is loaded
// before the length is known to cover it. The views point into the caller's bytes, which must
// therefore outlive them. One offset table serves read_header and write_header, so the two cannot
// drift apart on plain words.
struct WordField {
  uint32_t offset;
  uint32_t ModelConfig::*member;
};

// Every plain 32-bit word of the header; the 64-bit mask, the arrays and the float are
// handled beside it.
constexpr WordField kWordFields[] = {
    {0, &ModelConfig::tag},
    {4, &ModelConfig::tensor_count},
    {8, &ModelConfig::codebook_words},
    {12, &ModelConfig::kv_position_cap},
    {16, &ModelConfig::kv_code_bits},
    {20, &ModelConfig::vocab_rows},
    {24, &ModelConfig::tokenizer_vocab},
    {28, &ModelConfig::d_model},
    {32, &ModelConfig::n_heads},
    {36, &ModelConfig::n_kv_heads},
    {40, &ModelConfig::n_layers},
    {44, &ModelConfig::head_dim},
    {48, &ModelConfig::v_head_dim},
    {52, &ModelConfig::max_positions},
    {56, &ModelConfig::mixer_width},
    {60, &ModelConfig::n_streams},
    {64, &ModelConfig::window},
    {76, &ModelConfig::qkv_conv_taps},
    {80, &ModelConfig::memory_buckets},
    {84, &ModelConfig::memory_width},
    {88, &ModelConfig::memory_heads},
    {92, &ModelConfig::memory_conv_taps},
    {96, &ModelConfig::memory_conv_dilation},
    {100, &ModelConfig::memory_seed_stride},
    {104, &ModelConfig::memory_orders},
    {124, &ModelConfig::memory_modules},
};
// These fill the gaps that kWordFields leaves: the mask takes bytes 68..75, the n-gram lengths
// 108..123, the layer list 128..191 and the float 192..195, which ends the 196-byte header.
constexpr uint32_t kGlobalMaskOffset = 68;
constexpr uint32_t kNgramLenOffset = 108;
constexpr uint32_t kMemoryLayersOffset = 128;
constexpr uint32_t kRopeBaseOffset = 192;

// v & (v - 1) clears the lowest set bit, so only a single-bit value gives 0: 128 & 127 is 0, but
// 96 & 95 is 64.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool head_size_ok(uint32_t v) { return v >= 1 && v <= 256 && v % 16 == 0; }

// Header rules, in the order the format lists them; the first broken rule is returned.
const char* config_error(const ModelConfig& c) {
  if (c.vocab_rows == 0) return "vocab_rows is 0";
  if (c.n_layers == 0) return "n_layers is 0";
  if (c.n_heads == 0) return "n_heads is 0";
  if (c.n_layers > 64) return "n_layers above 64";
  if (c.n_kv_heads == 0) return "n_kv_heads is 0";
  if (c.tokenizer_vocab > c.vocab_rows) return "tokenizer_vocab above vocab_rows";
  if (c.d_model == 0 || c.d_model % 32 != 0) return "d_model not a non-zero multiple of 32";
  if (!head_size_ok(c.head_dim)) return "head_dim not in 1..256 or not a multiple of 16";
  if (!head_size_ok(c.v_head_dim)) return "v_head_dim not in 1..256 or not a multiple of 16";
  // The zero test on n_kv_heads above must stay ahead of this remainder, which would otherwise
  // divide by zero.
  if (c.n_heads % c.n_kv_heads != 0) return "n_heads not a multiple of n_kv_heads";
  // With d_model 96 the smallest width accepted is 128.
  if (c.mixer_width < c.d_model || !is_power_of_two(c.mixer_width)) {
    return "mixer_width not a power of two at least d_model";
  }
  if (c.n_streams < 1 || c.n_streams > 8) return "n_streams not in 1..8";
  if (c.qkv_conv_taps > 8) return "qkv_conv_taps above 8";
  // Keeps the loop over memory_layers below inside its 16 elements.
  if (c.memory_modules > kMaxMemoryModules) return "memory_modules above 16";
  if (c.memory_orders > kMaxMemoryOrders) return "memory_orders above 4";
  // Without modules the other memory settings may be 0; with them, the zero test also guards the
  // remainder by memory_orders.
  if (c.memory_modules > 0) {
    if (c.memory_orders == 0 || c.memory_buckets == 0 || c.memory_heads == 0 ||
        c.memory_width == 0 || c.memory_conv_taps == 0 || c.memory_conv_dilation == 0) {
      return "a memory module setting is 0";
    }
    if (c.memory_heads % c.memory_orders != 0) return "memory_heads not a multiple of orders";
    for (uint32_t e = 0; e < c.memory_modules; ++e) {
      if (c.memory_layers[e] >= c.n_layers) return "memory layer index out of range";
    }
  }
  if (c.max_positions == 0) return "max_positions is 0";
  // Positions are signed 32-bit throughout inference.
  if (c.max_positions > 0x7FFFFFFFu) return "max_positions above 2^31 - 1";
  if (!(c.rope_base > 0.0f)) return "rope_base not positive";  // NaN fails too
  return nullptr;
}

// Product of the used dims with every dim non-zero and no 64-bit overflow past `limit`.
bool element_count_ok(const TensorEntry& e, uint64_t limit, uint64_t& count) {
  count = 1;
  for (uint32_t i = 0; i < e.ndim; ++i) {
    // Dividing the limit tests the product before it is formed. With limit 10 and dims 4 and 3,
    // count is 4 and 10 / 3 is 3, so the 3 is refused. With no dims the count stays 1.
    if (e.dims[i] == 0 || count > limit / e.dims[i]) return false;
    count *= e.dims[i];
  }
  return true;
}

const char* entry_error(const TensorEntry& e, uint64_t length) {
  // The subtraction is reached only when offset <= length, so it cannot wrap, whereas offset +
  // size could. An empty tensor ending exactly at the image end passes.
  if (e.offset > length || e.size > length - e.offset) return "bytes outside the image";
  // Must precede any walk over dims, which has only four elements.
  if (e.ndim > kMaxDims) return "ndim above 4";
  uint64_t count = 0;
  switch (e.kind) {
    case static_cast<uint8_t>(TensorKind::Half):
      if (e.offset % 2 != 0) return "half tensor at an odd offset";
      // The limit keeps count * 2 in the comparison below within 64 bits; the word case uses 2^62
      // - 1 for its factor of 4.
      if (!element_count_ok(e, (uint64_t{1} << 63) - 1, count)) return "bad dims";
      return e.size == count * 2 ? nullptr : "size does not match dims";
    case static_cast<uint8_t>(TensorKind::Word):
      if (e.offset % 4 != 0) return "word tensor at an offset not a multiple of 4";
      if (!element_count_ok(e, (uint64_t{1} << 62) - 1, count)) return "bad dims";
      return e.size == count * 4 ? nullptr : "size does not match dims";
    case static_cast<uint8_t>(TensorKind::Quant): {
      if (e.offset % 2 != 0) return "quantised tensor at an odd offset";
      if (e.group != kGroupSize) return "quantisation group not 128";
      if (e.ndim != 2 || e.dims[0] == 0 || e.dims[1] == 0) return "bad dims";
      uint32_t per_group = bytes_per_group(e.code_width);
      if (per_group == 0) return "code width above 5";
      // rows < 2^32 and groups < 2^25, so these products stay below 2^64.
      uint64_t groups = (uint64_t{e.dims[1]} + kGroupSize - 1) / kGroupSize;
      // All code bytes come first, then one 2-byte scale per row and group. For 2 rows of 300
      // columns at width 3, groups is 3 and per_group 48, so the codes take 288 bytes and the
      // whole tensor 300.
      uint64_t code_bytes = uint64_t{e.dims[0]} * groups * per_group;
      uint64_t total = uint64_t{e.dims[0]} * groups * (per_group + 2);
      if (e.size != total) return "size does not match dims";
      return (e.offset + code_bytes) % 2 == 0 ? nullptr : "scales not 2-byte aligned";
    }
    case static_cast<uint8_t>(TensorKind::Blob):
      // A blob has no shape to compare with, so its size is bound only by the image range.
      return e.ndim == 0 ? nullptr : "blob with ndim above 0";
    default:
      return "unknown tensor kind";
  }
}

std::nullopt_t fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return std::nullopt;
}

}  // namespace

// Gives 1 when ndim is 0, so for a blob it says nothing about the byte size.
uint64_t TensorView::element_count() const {
  uint64_t count = 1;
  for (uint32_t i = 0; i < ndim; ++i) count *= dims[i];
  return count;
}

// Width 3 gives 128 * 3 / 8 = 48 bytes. The 0 for an undefined width is what entry_error tests to
// reject it.
uint32_t bytes_per_group(uint32_t code_width) {
  switch (code_width) {
    case 0:
      return 64;
    case 1:
    case 2:
    case 3:
    case 4:
      return kGroupSize * code_width / 8;
    case 5:
      return 32;
    default:
      return 0;
  }
}

// Loads without judging: config_error does the checking, and array entries past the used counts
// are loaded as well. group_size comes from the constant, not the bytes.
ModelConfig read_header(const uint8_t* bytes) {
  ModelConfig c;
  for (const WordField& f : kWordFields) c.*f.member = load_u32(bytes + f.offset);
  c.global_layer_mask = load_u64(bytes + kGlobalMaskOffset);
  for (uint32_t i = 0; i < kMaxMemoryOrders; ++i) {
    c.memory_ngram_len[i] = load_u32(bytes + kNgramLenOffset + 4 * i);
  }
  for (uint32_t i = 0; i < kMaxMemoryModules; ++i) {
    c.memory_layers[i] = load_u32(bytes + kMemoryLayersOffset + 4 * i);
  }
  c.rope_base = load_f32(bytes + kRopeBaseOffset);
  c.group_size = kGroupSize;
  return c;
}

// Together the fields cover all 196 bytes, so the buffer needs no clearing first. group_size is
// not written.
void write_header(const ModelConfig& c, uint8_t* bytes) {
  for (const WordField& f : kWordFields) store_u32(bytes + f.offset, c.*f.member);
  store_u64(bytes + kGlobalMaskOffset, c.global_layer_mask);
  for (uint32_t i = 0; i < kMaxMemoryOrders; ++i) {
    store_u32(bytes + kNgramLenOffset + 4 * i, c.memory_ngram_len[i]);
  }
  for (uint32_t i = 0; i < kMaxMemoryModules; ++i) {
    store_u32(bytes + kMemoryLayersOffset + 4 * i, c.memory_layers[i]);
  }
  store_f32(bytes + kRopeBaseOffset, c.rope_base);
}

TensorEntry read_table_entry(const uint8_t* bytes) {
  TensorEntry e;
  e.kind = bytes[0];
  e.ndim = bytes[1];
  // Bytes 2 and 3 are padding, skipped here and written as 0 by write_table_entry.
  for (uint32_t i = 0; i < kMaxDims; ++i) e.dims[i] = load_u32(bytes + 4 + 4 * i);
  e.offset = load_u64(bytes + 20);
  e.size = load_u64(bytes + 28);
  e.group = load_u32(bytes + 36);
  e.code_width = load_u32(bytes + 40);
  return e;
}

void write_table_entry(const TensorEntry& e, uint8_t* bytes) {
  bytes[0] = e.kind;
  bytes[1] = e.ndim;
  bytes[2] = 0;
  bytes[3] = 0;
  for (uint32_t i = 0; i < kMaxDims; ++i) store_u32(bytes + 4 + 4 * i, e.dims[i]);
  store_u64(bytes + 20, e.offset);
  store_u64(bytes + 28, e.size);
  store_u32(bytes + 36, e.group);
  store_u32(bytes + 40, e.code_width);
}

std::optional<ParsedImage> parse_image(const uint8_t* image, uint64_t length, std::string* why) {
  if (image == nullptr || length < kHeaderBytes) return fail(why, "shorter than the header");
  uint32_t tag = load_u32(image);
  // Tested before the general mismatch so that an old image gets its own message; the warning is
  // printed even when `why` is null.
  if (tag == kTarnTagV1) {
    warn(
        "this is a format-v1 .tarn (tag 0x%08X); the engine reads format v%u (tag 0x%08X) - "
        "re-export the checkpoint\n",
        kTarnTagV1, kTarnFormatVersion, kTarnTag);
    return fail(why, "format version 1");
  }
  if (tag != kTarnTag) return fail(why, "not a .tarn image");

  ParsedImage parsed;
  parsed.config = read_header(image);
  const ModelConfig& c = parsed.config;
  if (c.codebook_words != kCodebookWords) return fail(why, "codebook_words not 28");
  if (const char* error = config_error(c)) return fail(why, error);
  if (length - kHeaderBytes < kCodebookBytes) return fail(why, "no room for the codebook");
  for (uint32_t i = 0; i < kCodebookWords; ++i) {
    parsed.codebook[i] = load_f32(image + kHeaderBytes + 4 * i);
  }
  // Dividing the remaining bytes avoids a product and also bounds the reserve below by the image
  // length. At length 400, 92 bytes remain and hold 2 entries. The codebook check above ensures
  // length >= kTableOffset.
  if ((length - kTableOffset) / kTableEntryBytes < c.tensor_count) {
    return fail(why, "tensor table does not fit");
  }

  parsed.views.reserve(c.tensor_count);
  for (uint32_t i = 0; i < c.tensor_count; ++i) {
    TensorEntry e = read_table_entry(image + kTableOffset + uint64_t{i} * kTableEntryBytes);
    if (const char* error = entry_error(e, length)) {
      return fail(why, "tensor " + std::to_string(i) + ": " + error);
    }
    TensorView v;
    // entry_error has let through only the four defined kinds, so the cast yields a named
    // enumerator.
    v.kind = static_cast<TensorKind>(e.kind);
    v.ndim = e.ndim;
    v.dims = e.dims;
    v.group = e.group;
    v.code_width = e.code_width;
    v.data = image + e.offset;
    v.size = e.size;
    v.offset = e.offset;
    parsed.views.push_back(v);
  }
  // Only each entry on its own has been checked; whether the right tensors stand at the right
  // indices is the work of check_layout.
  return parsed;
}

}  // namespace brisel
