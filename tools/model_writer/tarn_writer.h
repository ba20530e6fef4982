#pragma once
// Assembles a .tarn image: tensors are appended in table order, and finish() lays out the
// header, the codebook, the table and the tensor bytes, each tensor at a 64-byte boundary.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/tarn_container.h"
#include "model_writer/quantizer.h"

namespace brisel {

// Default cap on a written image.
constexpr uint64_t kMaxImageBytes = uint64_t{4} << 30;
constexpr uint64_t kTensorAlignment = 64;

// A table entry written as given, for tests that build broken tables.
struct RawTensor {
  TensorEntry entry;  // kind, ndim, dims, group and code_width are written as they are
  std::vector<uint8_t> bytes;
  uint32_t misalign = 0;           // bytes start this far past a 64-byte boundary (< 64)
  std::optional<uint64_t> offset;  // written instead of where the bytes were placed
  std::optional<uint64_t> size;    // written instead of bytes.size()
};

class TarnWriter {
 public:
  // The header is `config` with tensor_count set by the writer; a zero tag becomes the
  // version-2 tag and zero codebook_words becomes 28. The configuration is not checked, so
  // broken headers can be written on purpose.
  TarnWriter(const ModelConfig& config, const Codebook& codebook);

  // Move-only: an image under construction can be large.
  TarnWriter(const TarnWriter&) = delete;
  TarnWriter& operator=(const TarnWriter&) = delete;
  TarnWriter(TarnWriter&&) = default;
  TarnWriter& operator=(TarnWriter&&) = default;

  // Threads for quantising (0 = hardware concurrency); the bytes do not depend on it.
  void set_threads(uint32_t threads) { threads_ = threads; }
  // Adding past this many image bytes fails before anything is allocated.
  void set_max_image_bytes(uint64_t bytes) { max_image_bytes_ = bytes; }
  // Reserves room for `data_bytes` of tensor data and `tensors` table entries.
  void reserve(uint64_t data_bytes, uint64_t tensors);

  // Each add appends one table entry, or fails with a message and changes nothing.
  // Half (kind 1): float32 values rounded to binary16, nearest even; ndim 0 to 4.
  bool add_half(const std::vector<uint64_t>& dims, std::span<const float> values,
                std::string* message);
  bool add_half_generated(const std::vector<uint64_t>& dims, const ValueFill& fill,
                          std::string* message);
  // Word (kind 2): float32 values as they are.
  bool add_word(const std::vector<uint64_t>& dims, std::span<const float> values,
                std::string* message);
  // Quantised matrix (kind 3) from float32 values, row-major [rows, cols].
  bool add_quant(uint64_t rows, uint64_t cols, uint32_t code_width, std::span<const float> values,
                 std::string* message);
  bool add_quant_generated(uint64_t rows, uint64_t cols, uint32_t code_width, const ValueFill& fill,
                           std::string* message);
  // Quantised matrix from packed code bytes (rows * groups * bytes_per_group) and one
  // binary16 scale per (row, group).
  bool add_quant_codes(uint64_t rows, uint64_t cols, uint32_t code_width,
                       std::span<const uint8_t> codes, std::span<const uint16_t> scales,
                       std::string* message);
  // Blob (kind 4, ndim 0).
  bool add_blob(std::span<const uint8_t> bytes, std::string* message);
  bool add_raw(const RawTensor& raw, std::string* message);

  uint64_t tensor_count() const { return entries_.size(); }

  // The image bytes. The writer is left empty.
  std::optional<std::vector<uint8_t>> finish(std::string* message);

 private:
  // Pads the data to the next boundary (plus `misalign`) and makes room for `size` bytes;
  // returns their offset from the data start, or nullopt past the image cap.
  std::optional<uint64_t> place(uint64_t size, uint32_t misalign, std::string* message);
  bool element_dims(const std::vector<uint64_t>& dims, uint64_t element_bytes, TensorEntry& entry,
                    uint64_t& count, std::string* message) const;
  bool quant_entry(uint64_t rows, uint64_t cols, uint32_t code_width, TensorEntry& entry,
                   std::string* message) const;
  uint64_t prefix_bytes(uint64_t tensors) const;

  ModelConfig config_;
  Codebook codebook_;
  uint32_t threads_ = 1;
  uint64_t max_image_bytes_ = kMaxImageBytes;
  // Entry offsets are relative to the data start until finish() adds the prefix size.
  std::vector<TensorEntry> entries_;
  std::vector<bool> fixed_offsets_;  // per entry: offset written as given (RawTensor::offset)
  std::vector<uint8_t> data_;
};

}  // namespace brisel
