#pragma once
// An owned, zero-initialised byte buffer with 64-byte alignment (cache line and widest
// vector register), for the model image copy and other large tables.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace brisel {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 64;

  AlignedBuffer() = default;
  // Throws std::bad_alloc when the memory is not available.
  explicit AlignedBuffer(std::size_t size) : size_(size) {
    if (size_ == 0) return;
    data_ = static_cast<uint8_t*>(::operator new(size_, std::align_val_t{kAlignment}));
    std::memset(data_, 0, size_);
  }
  // A buffer holding a copy of `size` bytes at `bytes`.
  static AlignedBuffer copy_of(const uint8_t* bytes, std::size_t size) {
    AlignedBuffer buffer;
    if (size == 0) return buffer;
    buffer.data_ = static_cast<uint8_t*>(::operator new(size, std::align_val_t{kAlignment}));
    buffer.size_ = size;
    std::memcpy(buffer.data_, bytes, size);
    return buffer;
  }
  ~AlignedBuffer() { reset(); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void reset() {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlignment});
    data_ = nullptr;
    size_ = 0;
  }

  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace brisel
