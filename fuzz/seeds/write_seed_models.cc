// Writes seed images for the load fuzzer: the small named models, one without probe heads,
// and cut-off copies that stop inside the header, the codebook and the tensor table.

#include <cstdio>
#include <string>
#include <vector>

#include "model_writer/synthetic_model.h"

namespace {

bool write(const std::string& path, const std::vector<uint8_t>& bytes, size_t length) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, length, file) == length;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fuzz_seed_writer DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::pair<std::string, brisel::SyntheticSpec>> specs;
  specs.emplace_back("tiny", *brisel::named_spec("tiny"));
  specs.emplace_back("full", *brisel::named_spec("full"));
  brisel::SyntheticSpec headless = *brisel::named_spec("tiny");
  headless.heads.clear();
  specs.emplace_back("headless", headless);

  for (const auto& [name, spec] : specs) {
    std::string error;
    auto image = brisel::generate_model(spec, 1, &error);
    if (!image) {
      std::fprintf(stderr, "fuzz_seed_writer: %s: %s\n", name.c_str(), error.c_str());
      return 1;
    }
    bool ok = write(dir + "/" + name + ".tarn", *image, image->size());
    for (size_t cut : {size_t{200}, size_t{320}, size_t{2000}}) {
      if (cut < image->size()) {
        ok = ok && write(dir + "/" + name + "-cut" + std::to_string(cut) + ".tarn", *image, cut);
      }
    }
    if (!ok) {
      std::fprintf(stderr, "fuzz_seed_writer: cannot write into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
