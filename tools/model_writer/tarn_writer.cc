// Appending tensors to a .tarn image under construction and laying out the final bytes.

#include "model_writer/tarn_writer.h"

#include <algorithm>
#include <cstring>

#include "runtime/half.h"
#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Tensor bytes collect in data_ while their table entries collect in entries_. An add validates
// its input, gets a padded slot from place(), writes its bytes there and pushes the entry last, so
// a rejected add leaves no entry behind. Offsets count from the start of data_ because the size of
// the prefix depends on the final number of tensors. finish() then inserts the prefix, shifts the
// offsets by its size and moves the bytes out.
constexpr uint64_t kFillChunk = uint64_t{1} << 16;  // values converted per fill call

// Rounds up by integer division, so the alignment must not be zero: with 64, a value of 64 stays
// 64 and 65 becomes 128.
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Callers may pass a null message; the failure then shows only in the return value.
void fail(std::string* message, std::string text) {
  if (message) *message = std::move(text);
}

}  // namespace

TarnWriter::TarnWriter(const ModelConfig& config, const Codebook& codebook)
    : config_(config), codebook_(codebook) {
  // Only zeros are replaced; a wrong nonzero tag or word count goes into the header unchanged.
  if (config_.tag == 0) config_.tag = kTarnTag;
  if (config_.codebook_words == 0) config_.codebook_words = kCodebookWords;
}

void TarnWriter::reserve(uint64_t data_bytes, uint64_t tensors) {
  // The prefix is inserted in front of the data by finish(), so reserve room for it too.
  if (data_bytes > max_image_bytes_ || tensors > UINT32_MAX) return;
  // Capacity for the prefix lets the insert in finish() shift the data without a second buffer.
  // Padding between tensors is not added here, so it has to be part of data_bytes.
  data_.reserve(data_bytes + prefix_bytes(tensors));
  entries_.reserve(tensors);
}

uint64_t TarnWriter::prefix_bytes(uint64_t tensors) const {
  // Rounding the prefix to the tensor alignment keeps an aligned offset aligned once finish() adds
  // the prefix to it.
  return align_up(kTableOffset + tensors * kTableEntryBytes, kTensorAlignment);
}

std::optional<uint64_t> TarnWriter::place(uint64_t size, uint32_t misalign, std::string* message) {
  // Every quantity below is bounded by max_image_bytes_ (< 2^63) before it is added.
  const uint64_t start = align_up(data_.size(), kTensorAlignment) + misalign;
  // The table grows by one entry with this tensor, so the cap is tested against the larger prefix.
  const uint64_t prefix = prefix_bytes(entries_.size() + 1);
  // The order matters: each subtraction is reached only after the test before it has shown that it
  // cannot wrap. With a cap of 1000, a prefix of 256 and a start of 128, size may be at most 616.
  if (entries_.size() >= UINT32_MAX || prefix > max_image_bytes_ ||
      start > max_image_bytes_ - prefix || size > max_image_bytes_ - prefix - start) {
    fail(message, "the image would exceed " + std::to_string(max_image_bytes_) + " bytes");
    return std::nullopt;
  }
  // Padding and new bytes are zero-filled: with 100 bytes present and misalign 3, start is 131.
  // The resize may move the buffer, so callers get an offset and must take pointers into data_
  // afterwards.
  data_.resize(start + size);
  return start;
}

// Fills ndim, dims and size and leaves kind and offset to the caller. After a failure the entry
// may be half filled, so it must be dropped.
bool TarnWriter::element_dims(const std::vector<uint64_t>& dims, uint64_t element_bytes,
                              TensorEntry& entry, uint64_t& count, std::string* message) const {
  if (dims.size() > kMaxDims) {
    fail(message, "a tensor has more than 4 dimensions");
    return false;
  }
  entry.ndim = static_cast<uint8_t>(dims.size());
  // Starting at 1 makes an empty dims list a scalar with one element.
  count = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == 0 || dims[i] > UINT32_MAX) {
      fail(message, "a tensor dimension is 0 or does not fit 32 bits");
      return false;
    }
    // Dividing the cap avoids a product that could overflow. With a cap of 100 and 4-byte
    // elements, dims {5, 6} pass at 5 (1 <= 25 / 5) and fail at 6 (5 > 25 / 6 = 4), as 120 bytes
    // would not fit.
    if (count > max_image_bytes_ / element_bytes / dims[i]) {
      fail(message, "a tensor is larger than the image cap");
      return false;
    }
    count *= dims[i];
    entry.dims[i] = static_cast<uint32_t>(dims[i]);
  }
  entry.size = count * element_bytes;
  return true;
}

bool TarnWriter::add_half(const std::vector<uint64_t>& dims, std::span<const float> values,
                          std::string* message) {
  TensorEntry entry;
  uint64_t count = 0;
  if (!element_dims(dims, 2, entry, count, message)) return false;
  // The copying lambda below has no bounds check of its own, so the value count must match first.
  if (values.size() != count) {
    fail(message, "half tensor: " + std::to_string(values.size()) + " values for " +
                      std::to_string(count) + " elements");
    return false;
  }
  return add_half_generated(
      dims,
      [&](uint64_t first, uint64_t n, float* out) { std::copy_n(values.data() + first, n, out); },
      message);
}

bool TarnWriter::add_half_generated(const std::vector<uint64_t>& dims, const ValueFill& fill,
                                    std::string* message) {
  TensorEntry entry;
  uint64_t count = 0;
  if (!element_dims(dims, 2, entry, count, message)) return false;
  entry.kind = static_cast<uint8_t>(TensorKind::Half);
  std::optional<uint64_t> at = place(entry.size, 0, message);
  if (!at) return false;
  entry.offset = *at;
  // The float buffer holds at most 65536 values however large the tensor is.
  std::vector<float> chunk(std::min(count, kFillChunk));
  // Ranges are requested in ascending order without gaps: 150000 values come as 65536, 65536 and
  // 18928.
  for (uint64_t first = 0; first < count; first += kFillChunk) {
    const uint64_t n = std::min(kFillChunk, count - first);
    fill(first, n, chunk.data());
    for (uint64_t i = 0; i < n; ++i) {
      store_u16(&data_[*at + 2 * (first + i)], float_to_half(chunk[i]));
    }
  }
  entries_.push_back(entry);
  return true;
}

bool TarnWriter::add_word(const std::vector<uint64_t>& dims, std::span<const float> values,
                          std::string* message) {
  TensorEntry entry;
  uint64_t count = 0;
  if (!element_dims(dims, 4, entry, count, message)) return false;
  if (values.size() != count) {
    fail(message, "word tensor: " + std::to_string(values.size()) + " values for " +
                      std::to_string(count) + " elements");
    return false;
  }
  entry.kind = static_cast<uint8_t>(TensorKind::Word);
  std::optional<uint64_t> at = place(entry.size, 0, message);
  if (!at) return false;
  entry.offset = *at;
  for (uint64_t i = 0; i < count; ++i) store_f32(&data_[*at + 4 * i], values[i]);
  entries_.push_back(entry);
  return true;
}

bool TarnWriter::quant_entry(uint64_t rows, uint64_t cols, uint32_t code_width, TensorEntry& entry,
                             std::string* message) const {
  // Checks shape and code width only; the image cap is left to place().
  if (!valid_code_width(code_width)) {
    fail(message, "code width " + std::to_string(code_width) + " is not 0 to 5");
    return false;
  }
  if (rows == 0 || cols == 0 || rows > UINT32_MAX || cols > UINT32_MAX) {
    fail(message, "a quantised matrix needs rows and columns in 1 .. 2^32 - 1");
    return false;
  }
  // rows < 2^32 and groups < 2^25, so the size fits 64 bits.
  entry.kind = static_cast<uint8_t>(TensorKind::Quant);
  entry.ndim = 2;
  entry.dims[0] = static_cast<uint32_t>(rows);
  entry.dims[1] = static_cast<uint32_t>(cols);
  entry.group = kGroupSize;
  entry.code_width = code_width;
  entry.size = quant_tensor_bytes(rows, cols, code_width);
  return true;
}

bool TarnWriter::add_quant(uint64_t rows, uint64_t cols, uint32_t code_width,
                           std::span<const float> values, std::string* message) {
  // Without this test a shape such as 2^33 x 2^31 would wrap to 0 and match an empty span. Zero
  // rows skip the division and are refused later by quant_entry().
  if (rows != 0 && cols > UINT64_MAX / rows) {
    fail(message, "quantised matrix shape overflows");
    return false;
  }
  if (values.size() != rows * cols) {
    fail(message, "quantised matrix: " + std::to_string(values.size()) + " values for " +
                      std::to_string(rows) + " x " + std::to_string(cols));
    return false;
  }
  return add_quant_generated(
      rows, cols, code_width,
      [&](uint64_t first, uint64_t n, float* out) { std::copy_n(values.data() + first, n, out); },
      message);
}

bool TarnWriter::add_quant_generated(uint64_t rows, uint64_t cols, uint32_t code_width,
                                     const ValueFill& fill, std::string* message) {
  TensorEntry entry;
  if (!quant_entry(rows, cols, code_width, entry, message)) return false;
  if (!codebook_ok(codebook_)) {
    fail(message, "the codebook holds a value that is not finite");
    return false;
  }
  // Taken before place(), so that a failed quantisation removes the padding as well as the tensor
  // bytes.
  const uint64_t old_size = data_.size();
  std::optional<uint64_t> at = place(entry.size, 0, message);
  if (!at) return false;
  if (!quantize_generated(rows, cols, code_width, codebook_, fill, threads_, &data_[*at],
                          message)) {
    data_.resize(old_size);
    return false;
  }
  entry.offset = *at;
  entries_.push_back(entry);
  return true;
}

bool TarnWriter::add_quant_codes(uint64_t rows, uint64_t cols, uint32_t code_width,
                                 std::span<const uint8_t> codes, std::span<const uint16_t> scales,
                                 std::string* message) {
  TensorEntry entry;
  if (!quant_entry(rows, cols, code_width, entry, message)) return false;
  // Columns round up to whole groups: kGroupSize + 1 columns make two groups per row.
  // quant_entry() has already limited both factors, so the product fits 64 bits.
  const uint64_t cells = rows * ((cols + kGroupSize - 1) / kGroupSize);
  if (codes.size() != cells * bytes_per_group(code_width) || scales.size() != cells) {
    fail(message, "quantised matrix: code bytes or scales do not match the shape");
    return false;
  }
  std::optional<uint64_t> at = place(entry.size, 0, message);
  if (!at) return false;
  entry.offset = *at;
  std::copy(codes.begin(), codes.end(), data_.begin() + static_cast<ptrdiff_t>(*at));
  // All code bytes come first, then the scales as a block of 2 bytes per cell.
  uint8_t* scale_bytes = &data_[*at + codes.size()];
  for (uint64_t i = 0; i < cells; ++i) store_u16(scale_bytes + 2 * i, scales[i]);
  entries_.push_back(entry);
  return true;
}

bool TarnWriter::add_blob(std::span<const uint8_t> bytes, std::string* message) {
  RawTensor raw;
  raw.entry.kind = static_cast<uint8_t>(TensorKind::Blob);
  raw.bytes.assign(bytes.begin(), bytes.end());
  return add_raw(raw, message);
}

// Kind, shape and group fields are not checked; only misalign and the image cap can make this
// fail.
bool TarnWriter::add_raw(const RawTensor& raw, std::string* message) {
  if (raw.misalign >= kTensorAlignment) {
    fail(message, "misalign must be below 64");
    return false;
  }
  // Room is made for the real bytes; an overriding raw.size changes only the table entry, not the
  // layout.
  std::optional<uint64_t> at = place(raw.bytes.size(), raw.misalign, message);
  if (!at) return false;
  std::copy(raw.bytes.begin(), raw.bytes.end(), data_.begin() + static_cast<ptrdiff_t>(*at));
  TensorEntry entry = raw.entry;
  entry.offset = *at;
  entry.size = raw.size.value_or(raw.bytes.size());
  entries_.push_back(entry);
  // The other adds do not touch fixed_offsets_, so it can lag behind entries_. Resizing marks the
  // skipped entries false and makes back() belong to this one: after two half tensors it grows
  // from 0 to 3.
  fixed_offsets_.resize(entries_.size(), false);
  if (raw.offset) {
    entries_.back().offset = *raw.offset;
    fixed_offsets_.back() = true;
  }
  return true;
}

std::optional<std::vector<uint8_t>> TarnWriter::finish(std::string* message) {
  const uint64_t count = entries_.size();
  const uint64_t prefix = prefix_bytes(count);
  // Needed although place() checks too: the cap may have been lowered since, or no tensor was
  // added and the prefix alone is too large. Failing here leaves the writer unchanged.
  if (prefix > max_image_bytes_ || data_.size() > max_image_bytes_ - prefix) {
    fail(message, "the image would exceed " + std::to_string(max_image_bytes_) + " bytes");
    return std::nullopt;
  }
  data_.insert(data_.begin(), prefix, 0);
  ModelConfig header = config_;
  // The cast loses nothing, as place() refuses to go past UINT32_MAX entries.
  header.tensor_count = static_cast<uint32_t>(count);
  write_header(header, data_.data());
  // Writes kCodebookWords values whatever count the header states.
  for (uint32_t i = 0; i < kCodebookWords; ++i) {
    store_f32(&data_[kHeaderBytes + 4 * i], codebook_[i]);
  }
  fixed_offsets_.resize(count, false);
  for (uint64_t i = 0; i < count; ++i) {
    TensorEntry entry = entries_[i];
    // With a prefix of 1024, a relative offset of 128 becomes 1152. An offset given through
    // RawTensor is written as it is, so it counts from the start of the image.
    if (!fixed_offsets_[i]) entry.offset += prefix;
    write_table_entry(entry, &data_[kTableOffset + i * kTableEntryBytes]);
  }
  // Configuration, codebook, thread count and cap stay, so the writer can go on to build another
  // image with the same settings.
  entries_.clear();
  fixed_offsets_.clear();
  std::vector<uint8_t> image = std::move(data_);
  data_.clear();
  return image;
}

}  // namespace brisel
