// Reading arbitrary bytes as a safetensors checkpoint. A successful read must describe only
// bytes inside the input, with each byte count equal to the shape's, no two regions sharing a
// byte and unique names; converting every element must stay inside the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model_writer/safetensors_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // A private copy, so that the sanitizer sees reads past the input's exact end.
  const std::vector<uint8_t> file(data, data + size);
  std::string message;
  const auto parsed = brisel::read_safetensors(file, &message);
  if (!parsed) {
    if (message.empty()) std::abort();
    return 0;
  }
  std::set<std::string> names;
  std::vector<std::pair<const uint8_t*, const uint8_t*>> regions;
  std::vector<float> values;
  for (const brisel::SafetensorsTensor& t : parsed->tensors) {
    if (!names.insert(t.name).second) std::abort();
    if (t.bytes.size() != t.element_count * brisel::dtype_bytes(t.dtype)) std::abort();
    const uint8_t* begin = t.bytes.data();
    const uint8_t* end = begin + t.bytes.size();
    if (!t.bytes.empty() && (begin < file.data() + 8 || end > file.data() + file.size())) {
      std::abort();
    }
    if (!t.bytes.empty()) regions.emplace_back(begin, end);
    values.resize(t.element_count);
    brisel::tensor_values(t, 0, t.element_count, values.data());
  }
  std::sort(regions.begin(), regions.end());
  for (size_t i = 1; i < regions.size(); ++i) {
    if (regions[i].first < regions[i - 1].second) std::abort();
  }
  return 0;
}
