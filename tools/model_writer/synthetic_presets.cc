// The named synthetic specs and the checks a spec passes before generation.

#include <cmath>

#include "model_writer/piece_list.h"
#include "model_writer/quantizer.h"
#include "model_writer/synthetic_model.h"
#include "model_writer/tarn_writer.h"

namespace brisel {
namespace {

// Builds the named specs and decides whether a spec can be generated before anything large is
// allocated for it. The field checks come first, and the size tally then relies on the ranges they
// have established. The tally walks the same layout, head tensor list and code width lookup as
// generation, so a change to one of those helpers moves both the computed size and the written
// image. A preset is returned without being checked; generation runs the check on whatever spec it
// is given.
constexpr uint32_t kMaxMixerWidth = uint32_t{1} << 16;  // Kronecker factors of at most 256
constexpr uint32_t kMaxNgramLength = 64;
constexpr uint32_t kMaxHeadChannels = 4096;
constexpr uint32_t kMaxHeadQueries = 4096;
constexpr uint32_t kMaxEmbeddingOutputs = 65536;
// Generated values in all tensors together: bounds the time a configuration can ask for.
constexpr uint64_t kMaxGeneratedValues = uint64_t{1} << 31;
// Upper bound of one synthetic piece record: 7 header bytes and at most 16 text bytes.
constexpr uint64_t kMaxSyntheticRecordBytes = 23;

struct QuantRoleName {
  TensorRole role;
  std::string_view name;
};
// This table also defines which roles count as quantised: check_code_widths rejects a width for a
// role without a name here. A new quantised role therefore needs a row before its width can be
// configured.
constexpr QuantRoleName kQuantRoleNames[] = {
    {TensorRole::TokenEmbedding, "token_embedding"},
    {TensorRole::QueryProjection, "query_projection"},
    {TensorRole::KeyProjection, "key_projection"},
    {TensorRole::ValueProjection, "value_projection"},
    {TensorRole::OutputGateProjection, "output_gate_projection"},
    {TensorRole::OutputProjection, "output_projection"},
    {TensorRole::StreamProjectionPre, "stream_projection_pre"},
    {TensorRole::StreamProjectionPost, "stream_projection_post"},
    {TensorRole::StreamProjectionRes, "stream_projection_res"},
    {TensorRole::MemoryTable, "memory_table"},
    {TensorRole::MemoryKeyProjection, "memory_key_projection"},
    {TensorRole::MemoryValueProjection, "memory_value_projection"},
};

// Sums and products stick at UINT64_MAX instead of wrapping, so an absurd configuration cannot
// come out with a small total and pass the limits in check_spec.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // The zero test comes first because the overflow test divides by a.
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// Image bytes and generated values, laid out exactly as TarnWriter places tensors.
struct SizeTally {
  // Counted from the first tensor, not from the start of the image; image_bytes adds the header
  // and table in front.
  uint64_t data = 0;
  uint64_t values = 0;
  uint64_t tensors = 0;
  bool wide_dim = false;  // a dimension that the table's 32-bit fields cannot hold

  void add(uint64_t bytes, uint64_t count) {
    // The start is rounded up before the bytes are added, so padding goes between tensors and none
    // follows the last one. With alignment A, a running total of A + 1 moves to 2A first. A
    // saturated total is rounded down here, but stays within one alignment step of 2^64.
    data = saturating_add(
        saturating_add(data, kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment, bytes);
    values = saturating_add(values, count);
    ++tensors;
  }
  void add_tensor(TensorKind kind, const uint64_t* dims, uint32_t ndim, uint32_t code_width) {
    uint64_t count = 1;
    for (uint32_t i = 0; i < ndim; ++i) {
      count = saturating_mul(count, dims[i]);
      // Only recorded here, so that check_spec can finish the tally and then report it with its
      // own message.
      wide_dim = wide_dim || dims[i] > UINT32_MAX;
    }
    switch (kind) {
      case TensorKind::Quant: {
        uint64_t bytes = quant_tensor_bytes(dims[0], dims[1], code_width);
        // A size of 0 is taken as "no valid size" and becomes the largest value, which pushes the
        // total towards the size limit instead of letting the tensor count as free.
        add(bytes == 0 ? UINT64_MAX : bytes, count);
        break;
      }
      case TensorKind::Word:
        add(saturating_mul(count, 4), count);
        break;
      default:
        add(saturating_mul(count, 2), count);
        break;
    }
  }
  uint64_t image_bytes() const {
    // The prefix needs the final tensor count, so this is meant to be called after the last add.
    // Rounding it up keeps the aligned offsets inside data aligned in the whole image as well.
    const uint64_t prefix = (kTableOffset + tensors * kTableEntryBytes + kTensorAlignment - 1) /
                            kTensorAlignment * kTensorAlignment;
    return saturating_add(prefix, data);
  }
};

// The result is false in every case, so a check can report and leave in one return statement. A
// null message pointer drops the text.
bool fail(std::string* message, std::string text) {
  if (message) *message = std::move(text);
  return false;
}

// The same for functions that return a size: the empty optional stands in for false.
std::optional<uint64_t> fail_size(std::string* message, std::string text) {
  fail(message, std::move(text));
  return std::nullopt;
}

// v & (v - 1) clears the lowest set bit, which leaves 0 only if there was just one: 64 & 63 is 0,
// but 96 & 95 is 64. Zero has to be excluded separately because it would pass the bit test.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The header rules of the image check, each with its own message.
bool check_config(const ModelConfig& c, std::string* message) {
  if (c.vocab_rows == 0) return fail(message, "vocab_rows must be non-zero");
  if (c.n_layers == 0 || c.n_layers > 64) return fail(message, "n_layers must be 1 to 64");
  // Both zero tests stand before the remainder, which would otherwise divide by zero.
  if (c.n_heads == 0 || c.n_kv_heads == 0 || c.n_heads % c.n_kv_heads != 0) {
    return fail(message,
                "n_heads and n_kv_heads must be non-zero, n_heads a multiple of "
                "n_kv_heads");
  }
  if (c.tokenizer_vocab > c.vocab_rows) {
    return fail(message, "tokenizer_vocab must not exceed vocab_rows");
  }
  if (c.d_model == 0 || c.d_model % 32 != 0) {
    return fail(message, "d_model must be a non-zero multiple of 32");
  }
  for (uint32_t size : {c.head_dim, c.v_head_dim}) {
    if (size == 0 || size > 256 || size % 16 != 0) {
      return fail(message, "head_dim and v_head_dim must be multiples of 16 from 16 to 256");
    }
  }
  // The width cannot simply equal d_model in every case: d_model 96 is a valid multiple of 32, but
  // needs a mixer_width of at least 128. Together with the upper limit this also caps d_model at
  // 65536.
  if (!is_power_of_two(c.mixer_width) || c.mixer_width < c.d_model ||
      c.mixer_width > kMaxMixerWidth) {
    return fail(message, "mixer_width must be a power of two from d_model to 65536");
  }
  if (c.n_streams < 1 || c.n_streams > 8) return fail(message, "n_streams must be 1 to 8");
  if (c.qkv_conv_taps > 8) return fail(message, "qkv_conv_taps must be at most 8");
  if (c.max_positions == 0 || c.max_positions > 0x7FFFFFFFu) {
    return fail(message, "max_positions must be 1 to 2^31 - 1");
  }
  // Written as a negated comparison so that NaN fails too; rope_base <= 0 would be false for NaN
  // and let it through.
  if (!(c.rope_base > 0.0f) || !std::isfinite(c.rope_base)) {
    return fail(message, "rope_base must be a finite number above 0");
  }
  if (c.kv_code_bits != 0 && (c.kv_code_bits < 2 || c.kv_code_bits > 4)) {
    return fail(message, "kv_code_bits must be 0, 2, 3 or 4");
  }
  return true;
}

bool check_memory(const ModelConfig& c, std::string* message) {
  // These two limits are tested even without modules, and must stay ahead of the loops below,
  // which use the counts as bounds when indexing the per-order and per-module arrays.
  if (c.memory_modules > kMaxMemoryModules) {
    return fail(message, "memory_modules must be at most 16");
  }
  if (c.memory_orders > kMaxMemoryOrders) return fail(message, "memory_orders must be at most 4");
  if (c.memory_modules == 0) return true;
  if (c.memory_orders == 0 || c.memory_buckets == 0 || c.memory_conv_taps == 0 ||
      c.memory_conv_dilation == 0) {
    return fail(message,
                "memory_orders, memory_buckets, memory_conv_taps and "
                "memory_conv_dilation must be non-zero with memory modules");
  }
  // memory_orders is known to be non-zero by now, so the remainder is defined.
  if (c.memory_heads == 0 || c.memory_heads % c.memory_orders != 0) {
    return fail(message, "memory_heads must be a non-zero multiple of memory_orders");
  }
  // The module's projections read the E * w memory vector as a d_model-wide input.
  if (uint64_t{c.memory_heads} * c.memory_width != c.d_model) {
    return fail(message, "memory_heads * memory_width must equal d_model");
  }
  // Only the first memory_orders entries are read; the rest may hold anything, such as the zeros
  // in the "full" preset.
  for (uint32_t g = 0; g < c.memory_orders; ++g) {
    if (c.memory_ngram_len[g] == 0 || c.memory_ngram_len[g] > kMaxNgramLength) {
      return fail(message, "each used memory_ngram_len must be 1 to 64");
    }
  }
  for (uint32_t e = 0; e < c.memory_modules; ++e) {
    if (c.memory_layers[e] >= c.n_layers) {
      return fail(message, "each used memory_layers entry must be below n_layers");
    }
  }
  return true;
}

bool check_heads(const SyntheticSpec& spec, std::string* message) {
  // Indexed by head code minus 1, which is why the range test on the code has to come before the
  // lookup.
  std::array<bool, 3> seen{};
  for (const HeadSpec& head : spec.heads) {
    const int code = static_cast<int>(head.code);
    if (code < 1 || code > 3) return fail(message, "a head code must be 1, 2 or 3");
    if (seen[code - 1]) return fail(message, "each head may be listed once");
    seen[code - 1] = true;
    for (int32_t w : head.slot_widths) {
      // kHalfSlot is -1, so it has to be let through before negative widths are refused.
      // head_tensors later casts the width to unsigned and depends on this check.
      if (w != kHalfSlot && (w < 0 || w > 5)) {
        return fail(message, "a head slot width must be 0 to 5 or half");
      }
    }
  }
  // Checked even when the spec lists no heads, so these fields must hold usable values in every
  // spec.
  if (spec.head_channels == 0 || spec.head_channels > kMaxHeadChannels || spec.head_queries == 0 ||
      spec.head_queries > kMaxHeadQueries || spec.embedding_outputs == 0 ||
      spec.embedding_outputs > kMaxEmbeddingOutputs) {
    return fail(message,
                "head_channels and head_queries must be 1 to 4096, "
                "embedding_outputs 1 to 65536");
  }
  // The reader reports e * d_model through a signed 32-bit result.
  if (uint64_t{spec.head_queries} * spec.config.d_model > 0x7FFFFFFFu) {
    return fail(message, "head_queries * d_model must stay below 2^31");
  }
  return true;
}

bool check_code_widths(const SyntheticSpec& spec, std::string* message) {
  if (!valid_code_width(spec.default_code_width)) {
    return fail(message, "the default code width must be 0 to 5");
  }
  for (const auto& [role, width] : spec.code_widths) {
    // An empty name is how code_width_role_name says that the role is not in the quantised table.
    if (code_width_role_name(role).empty()) {
      return fail(message, "a code width is given for a role that is not quantised");
    }
    if (!valid_code_width(width)) return fail(message, "a code width must be 0 to 5");
  }
  return true;
}

// The number of pieces the tokenizer must have, which may be smaller than the number of embedding
// rows. generate_model applies the same fallback when it builds a synthetic vocabulary, and the
// two must agree.
uint64_t tokenizer_pieces(const ModelConfig& c) {
  return c.tokenizer_vocab != 0 ? c.tokenizer_vocab : c.vocab_rows;
}

SyntheticSpec base_spec() {
  SyntheticSpec s;
  // None of the presets sets rope_base itself, so this value applies to all of them.
  s.config.rope_base = 10000.0f;
  return s;
}

// The named spec with a trained vocabulary, or nullopt when the compiled-in list is broken.
std::optional<SyntheticSpec> with_trained_vocabulary(SyntheticSpec s, uint32_t pieces) {
  const TokenizerSpec* vocabulary = trained_vocabulary(pieces);
  if (vocabulary == nullptr) return std::nullopt;
  // With pieces present, check_spec demands that their number equals tokenizer_pieces of the
  // config. A preset must therefore pass the same count here that it puts in tokenizer_vocab, or
  // in vocab_rows when tokenizer_vocab is 0.
  s.tokenizer = *vocabulary;
  return s;
}

}  // namespace

std::string_view code_width_role_name(TensorRole role) {
  for (const QuantRoleName& r : kQuantRoleNames) {
    if (r.role == role) return r.name;
  }
  return {};
}

// Used both for the size tally and for writing the tensors, so the two cannot disagree about a
// width.
uint32_t code_width_for(const SyntheticSpec& spec, TensorRole role) {
  auto it = spec.code_widths.find(role);
  return it != spec.code_widths.end() ? it->second : spec.default_code_width;
}

// The order of the list is the order in the tensor table. add_heads seeds each tensor from its
// position there, so reordering or inserting entries changes the generated values as well as the
// layout.
std::vector<HeadTensor> head_tensors(const SyntheticSpec& spec, const HeadSpec& head) {
  const uint64_t d = spec.config.d_model;
  const uint64_t x = uint64_t{spec.config.n_layers} + 1;
  const uint64_t c = spec.head_channels;
  const uint64_t e = spec.head_queries;
  const uint64_t r = head.code == HeadCode::Embedding ? spec.embedding_outputs
                     : head.code == HeadCode::Score   ? 1
                                                      : 3;
  auto matrix = [](uint32_t slot, int32_t width, std::vector<uint64_t> half_dims, uint64_t rows,
                   uint64_t cols) {
    // A half tensor keeps its full shape, while a quantised one is flattened to rows and columns
    // with the same number of values. For the embedding head of "full" (x = 4, c = 3, d = 128),
    // slot 0 becomes 12 x 128 instead of 4 x 3 x 128.
    if (width == kHalfSlot) return HeadTensor{slot, TensorKind::Half, std::move(half_dims), 0};
    return HeadTensor{slot, TensorKind::Quant, {rows, cols}, static_cast<uint32_t>(width)};
  };
  std::vector<HeadTensor> out;
  out.push_back(matrix(0, head.slot_widths[0], {x, c, d}, c * x, d));
  out.push_back({1, TensorKind::Half, {x, c}, 0});
  out.push_back(matrix(2, head.slot_widths[1], {e, d}, e, d));
  out.push_back({3, TensorKind::Half, {e, x, c}, 0});
  // One row per output over all pooled queries: the embedding head of "full" has r = 48 and e * d
  // = 2 * 128, giving 48 x 256.
  out.push_back(matrix(4, head.slot_widths[2], {r, e * d}, r, e * d));
  out.push_back({5, TensorKind::Half, {r}, 0});
  if (head.code == HeadCode::ThreeWay) out.push_back({6, TensorKind::Half, {3}, 0});
  return out;
}

std::optional<uint64_t> check_spec(const SyntheticSpec& spec, std::string* message) {
  const ModelConfig& c = spec.config;
  // The chain stops at the first failure, so the message describes that one. check_config has to
  // lead, since the later steps use its ranges, for example n_layers in check_memory.
  if (!check_config(c, message) || !check_memory(c, message) || !check_heads(spec, message) ||
      !check_code_widths(spec, message)) {
    return std::nullopt;
  }
  // The reader's own header check as a backstop for any rule not repeated above.
  std::vector<uint8_t> header(kTableOffset, 0);
  // The spec's own tag, codebook_words and tensor_count are replaced in a copy, because the caller
  // is not expected to fill them in. A tensor count of 0 lets the bare header be parsed without a
  // table behind it.
  ModelConfig written = c;
  written.tag = kTarnTag;
  written.codebook_words = kCodebookWords;
  written.tensor_count = 0;
  write_header(written, header.data());
  if (!parse_image(header.data(), header.size())) {
    return fail_size(message, "the configuration breaks a header rule of the image format");
  }

  const uint64_t pieces = tokenizer_pieces(c);
  uint64_t blob_bytes = 24;
  if (spec.tokenizer.pieces.empty()) {
    if (pieces < kFixedSyntheticPieces || pieces > kMaxSyntheticPieces) {
      return fail_size(message, "the synthetic vocabulary needs 270 to " +
                                    std::to_string(kMaxSyntheticPieces) +
                                    " pieces (tokenizer_vocab,"
                                    " or vocab_rows when it is 0)");
    }
    // Piece texts are not generated yet, so each record is charged at its maximum. This is what
    // makes the returned size an upper bound and not an exact figure.
    blob_bytes += pieces * kMaxSyntheticRecordBytes;
  } else {
    if (spec.tokenizer.pieces.size() != pieces) {
      return fail_size(message,
                       "the tokenizer must have tokenizer_vocab pieces (vocab_rows when 0)");
    }
    // Given pieces are charged at their real length: a 5-byte text adds 12 bytes, where the
    // synthetic bound would add 23.
    for (const Piece& p : spec.tokenizer.pieces) blob_bytes += 7 + p.text.size();
  }

  SizeTally tally;
  // The tally follows the order in which generate_model writes: layout, head directory, head
  // tensors, tokenizer. The order matters because every item except the last is followed by
  // padding up to the next one.
  for (const TensorSpec& t : expected_layout(c)) {
    tally.add_tensor(t.kind, t.dims.data(), t.ndim,
                     t.kind == TensorKind::Quant ? code_width_for(spec, t.role) : 0);
  }
  if (!spec.heads.empty()) {
    // The head directory is one half tensor with a 2-byte code per head, so three heads take 6
    // bytes.
    tally.add(2 * spec.heads.size(), spec.heads.size());
    for (const HeadSpec& head : spec.heads) {
      for (const HeadTensor& t : head_tensors(spec, head)) {
        tally.add_tensor(t.kind, t.dims.data(), static_cast<uint32_t>(t.dims.size()), t.code_width);
      }
    }
  }
  // The tokenizer section takes a table entry and bytes like a tensor, but counts no values, so it
  // does not use up the limit on generated values.
  tally.add(blob_bytes, 0);
  if (tally.wide_dim) return fail_size(message, "a tensor dimension would not fit 32 bits");
  if (tally.values > kMaxGeneratedValues) {
    return fail_size(message, "the model would have more than 2^31 values");
  }
  if (tally.image_bytes() > spec.max_image_bytes) {
    return fail_size(message,
                     "the image would exceed " + std::to_string(spec.max_image_bytes) + " bytes");
  }
  // generate_model reserves its output buffer from this figure.
  return tally.image_bytes();
}

std::optional<SyntheticSpec> named_spec(std::string_view name) {
  SyntheticSpec s = base_spec();
  ModelConfig& c = s.config;
  if (name == "tiny") {
    c.d_model = 64;
    c.n_layers = 2;
    c.n_heads = 4;
    c.n_kv_heads = 2;
    c.head_dim = 16;
    c.v_head_dim = 16;
    c.mixer_width = 64;
    c.n_streams = 2;
    c.max_positions = 512;
    c.vocab_rows = kTrainedPieces;
    // Heads listed by code alone store slots 0, 2 and 4 as half, so only the layout tensors are
    // quantised in this preset.
    s.heads = {{HeadCode::Embedding}, {HeadCode::Score}, {HeadCode::ThreeWay}};
    s.embedding_outputs = 32;
    return with_trained_vocabulary(std::move(s), kTrainedPieces);
  }
  if (name == "full") {
    c.d_model = 128;
    c.n_layers = 3;
    c.n_heads = 4;
    c.n_kv_heads = 2;
    c.head_dim = 32;
    c.v_head_dim = 64;
    c.mixer_width = 256;
    c.n_streams = 3;
    c.window = 64;
    c.global_layer_mask = 0b010;
    c.qkv_conv_taps = 3;
    c.max_positions = 1024;
    c.vocab_rows = 8192;  // more rows than pieces, as models padded for their kernels have
    // Needed because vocab_rows differs from the piece count here; left at 0, the check would
    // expect 8192 pieces and refuse the trained vocabulary.
    c.tokenizer_vocab = kTrainedPieces;
    c.kv_code_bits = 4;
    c.kv_position_cap = 768;
    c.memory_modules = 2;
    // Both entries have to stay below n_layers, so lowering it to 2 would make the second one
    // invalid.
    c.memory_layers[0] = 0;
    c.memory_layers[1] = 2;
    c.memory_buckets = 64;
    c.memory_heads = 4;
    c.memory_width = 32;
    c.memory_orders = 2;
    c.memory_ngram_len = {2, 3, 0, 0};
    c.memory_conv_taps = 3;
    c.memory_conv_dilation = 2;
    s.default_code_width = 4;
    // All twelve quantised roles are listed and each width from 0 to 5 appears twice, so the
    // default width is not used for any of them. Keep that spread when changing an entry, or a
    // width loses coverage.
    s.code_widths = {
        {TensorRole::TokenEmbedding, 4},       {TensorRole::QueryProjection, 3},
        {TensorRole::KeyProjection, 2},        {TensorRole::ValueProjection, 0},
        {TensorRole::OutputGateProjection, 5}, {TensorRole::OutputProjection, 1},
        {TensorRole::StreamProjectionPre, 4},  {TensorRole::StreamProjectionPost, 3},
        {TensorRole::StreamProjectionRes, 2},  {TensorRole::MemoryTable, 5},
        {TensorRole::MemoryKeyProjection, 0},  {TensorRole::MemoryValueProjection, 1},
    };
    // Across the three heads the slots use every width from 0 to 5 once and half three times, so
    // both shapes made by head_tensors occur.
    s.heads = {{HeadCode::Embedding, {4, kHalfSlot, 2}},
               {HeadCode::Score, {kHalfSlot, 3, kHalfSlot}},
               {HeadCode::ThreeWay, {5, 1, 0}}};
    s.embedding_outputs = 48;
    s.head_channels = 3;
    s.head_queries = 2;
    return with_trained_vocabulary(std::move(s), kTrainedPieces);
  }
  if (name == "demo") {
    // The default model of `brisel chat`: small enough to generate at start-up, with room
    // for a tools list in its context, and a three-way head that leans towards calling.
    c.d_model = 128;
    c.n_layers = 2;
    c.n_heads = 4;
    c.n_kv_heads = 2;
    c.head_dim = 32;
    c.v_head_dim = 32;
    c.mixer_width = 128;
    c.n_streams = 2;
    c.max_positions = 4096;
    c.vocab_rows = kTrainedPieces;
    HeadSpec three_way(HeadCode::ThreeWay);
    // Both lists need exactly 3 entries, one per output and one per threshold. check_spec does not
    // compare their lengths; add_heads does, and generation fails there on a mismatch.
    three_way.output_bias = {3.0f, 0.0f, 0.0f};
    three_way.thresholds = {0.6f, 0.2f, 0.9f};
    s.heads = {{HeadCode::Embedding}, {HeadCode::Score}, three_way};
    s.embedding_outputs = 64;
    return with_trained_vocabulary(std::move(s), kTrainedPieces);
  }
  if (name == "bench") {
    c.d_model = 1024;
    c.n_layers = 16;
    c.n_heads = 16;
    c.n_kv_heads = 4;
    c.head_dim = 64;
    c.v_head_dim = 64;
    c.mixer_width = 1024;
    c.n_streams = 4;
    c.max_positions = 4096;
    c.vocab_rows = kLargeTrainedPieces;
    s.default_code_width = 4;
    s.heads = {{HeadCode::Embedding}, {HeadCode::Score}, {HeadCode::ThreeWay}};
    s.embedding_outputs = 256;
    // The pooled input of the output projection grows with this: 4 * 1024 columns, so the
    // embedding head's matrix is 256 x 4096.
    s.head_queries = 4;
    return with_trained_vocabulary(std::move(s), kLargeTrainedPieces);
  }
  // An unknown name gives the same empty result as a preset whose trained vocabulary cannot be
  // loaded, so a caller cannot tell the two apart.
  return std::nullopt;
}

}  // namespace brisel
