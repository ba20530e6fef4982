#pragma once
// The .tarn model image, format version 2: a 196-byte header of configuration words, a
// 28-float codebook block, a table of 44-byte tensor entries, and tensor bytes addressed by
// absolute offsets. All fields are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

// The format version the engine reads, and the tag that marks it (the first word of an image).
constexpr uint32_t kTarnFormatVersion = 2;
constexpr uint32_t kTarnTag = 0x05E12A84;
constexpr uint32_t kTarnTagV1 = 0x05E12A83;
constexpr uint64_t kHeaderBytes = 196;
constexpr uint32_t kCodebookWords = 28;
constexpr uint64_t kCodebookBytes = kCodebookWords * 4;
constexpr uint64_t kTableOffset = kHeaderBytes + kCodebookBytes;  // 308
constexpr uint64_t kTableEntryBytes = 44;
constexpr uint32_t kGroupSize = 128;
constexpr uint32_t kMaxDims = 4;
constexpr uint32_t kMaxMemoryModules = 16;
constexpr uint32_t kMaxMemoryOrders = 4;

// Starts of the 2-, 3- and 4-bit codebooks inside the codebook block.
constexpr int kCodebookStart2 = 0;
constexpr int kCodebookStart3 = 4;
constexpr int kCodebookStart4 = 12;

// Configuration words of the header, under their field names.
struct ModelConfig {
  uint32_t tag = 0;
  uint32_t tensor_count = 0;
  uint32_t codebook_words = 0;
  uint32_t kv_position_cap = 0;  // 0 = no bound
  uint32_t kv_code_bits = 0;
  uint32_t vocab_rows = 0;
  uint32_t tokenizer_vocab = 0;  // 0 = vocab_rows
  uint32_t d_model = 0;
  uint32_t n_heads = 0;
  uint32_t n_kv_heads = 0;
  uint32_t n_layers = 0;
  uint32_t head_dim = 0;
  uint32_t v_head_dim = 0;
  uint32_t max_positions = 0;
  uint32_t mixer_width = 0;
  uint32_t n_streams = 0;
  uint32_t window = 0;  // 0 = every layer sees the whole context
  uint64_t global_layer_mask = 0;
  uint32_t qkv_conv_taps = 0;
  uint32_t memory_buckets = 0;
  uint32_t memory_width = 0;
  uint32_t memory_heads = 0;
  uint32_t memory_conv_taps = 0;
  uint32_t memory_conv_dilation = 0;
  uint32_t memory_seed_stride = 0;  // 0 = heads per order
  uint32_t memory_orders = 0;
  std::array<uint32_t, kMaxMemoryOrders> memory_ngram_len{};
  uint32_t memory_modules = 0;
  std::array<uint32_t, kMaxMemoryModules> memory_layers{};
  float rope_base = 0.0f;
  uint32_t group_size = kGroupSize;  // not stored; every quantised matrix uses it
};

enum class TensorKind : uint8_t { Half = 1, Word = 2, Quant = 3, Blob = 4 };

// One tensor of a loaded image. Does not own memory: `data` points into the image copy that
// the model owns, and lives as long as it.
struct TensorView {
  TensorKind kind = TensorKind::Blob;
  uint8_t ndim = 0;
  std::array<uint32_t, kMaxDims> dims{};
  uint32_t group = 0;
  uint32_t code_width = 0;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;  // from the image start

  // Quantised matrices: [rows, cols], each row cut into groups of 128 columns.
  uint64_t rows() const { return dims[0]; }
  uint64_t cols() const { return dims[1]; }
  uint64_t groups() const { return (cols() + kGroupSize - 1) / kGroupSize; }
  uint64_t element_count() const;
};

// Code bytes of one 128-column group for a code width (0 reads as 4; 5 is ternary at two
// bits per code); 0 for a width the format does not define.
uint32_t bytes_per_group(uint32_t code_width);

// The tensor-table entry as stored in the file.
struct TensorEntry {
  uint8_t kind = 0;
  uint8_t ndim = 0;
  std::array<uint32_t, kMaxDims> dims{};
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t group = 0;
  uint32_t code_width = 0;
};

// Byte codecs of the header and table entries (reader and model writer share them).
ModelConfig read_header(const uint8_t* bytes);  // kHeaderBytes readable
void write_header(const ModelConfig& config, uint8_t* bytes);
TensorEntry read_table_entry(const uint8_t* bytes);  // kTableEntryBytes readable
void write_table_entry(const TensorEntry& entry, uint8_t* bytes);

struct ParsedImage {
  ModelConfig config;
  std::array<float, kCodebookWords> codebook{};
  std::vector<TensorView> views;  // file order
};

// Checks the header, codebook and tensor table of an image and makes views into it; does
// not copy. Failure is std::nullopt, with the first broken rule in `why` when given; a
// format-version-1 tag also prints a warning line.
std::optional<ParsedImage> parse_image(const uint8_t* image, uint64_t length,
                                       std::string* why = nullptr);

}  // namespace brisel
