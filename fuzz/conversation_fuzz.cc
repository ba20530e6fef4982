// brisel_init and brisel_complete on the tiny model with arbitrary tools, context and inputs:
// the input bytes are cut at 0xFF into tools, context and up to three inputs. Every call must
// return a defined result, and every document written with room to spare must be JSON.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brisel.h"
#include "json/json_parser.h"
#include "model_writer/synthetic_model.h"

namespace {

bool load_once() {
  static const bool loaded = [] {
    brisel::SyntheticSpec spec = *brisel::named_spec("tiny");
    spec.config.max_positions = 256;
    static const std::vector<uint8_t> image = *brisel::generate_model(spec, 7, nullptr);
    return brisel_load(image.data(), image.size()) == 0;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!load_once()) std::abort();
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && parts.size() < 5) {
      parts.emplace_back();
    } else if (data[i] != 0) {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(5);
  // Bounded so that one input stays a fraction of a second under the sanitizers: a tools text
  // of a few declarations, a short context and short inputs reach every path.
  parts[0].resize(std::min<size_t>(parts[0].size(), 2048));
  parts[1].resize(std::min<size_t>(parts[1].size(), 512));
  for (size_t i = 2; i < parts.size(); ++i) parts[i].resize(std::min<size_t>(parts[i].size(), 256));
  if (brisel_init(parts[1].c_str(), parts[0].c_str(), nullptr) < 0) return 0;
  std::vector<char> out(1 << 16);
  for (size_t i = 2; i < parts.size(); ++i) {
    const int32_t budget = static_cast<int32_t>(parts[i].size() % 24);
    if (brisel_complete(parts[i].c_str(), budget, out.data(), static_cast<int32_t>(out.size())) < 0) {
      std::abort();
    }
    if (brisel::parse_json(out.data()).kind != brisel::JsonKind::Object) std::abort();
  }
  if (size % 3 == 0) brisel_reset();
  return 0;
}
