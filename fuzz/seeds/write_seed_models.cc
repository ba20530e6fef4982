// Writes seed images for the load fuzzer: the small named models, one without probe heads,
// and cut-off copies that stop inside the header, the codebook and the tensor table. Given a
// second directory, also tokenizer sections for the tokenizer load fuzzer.

#include <cstdio>
#include <string>
#include <vector>

#include "model_writer/piece_list.h"
#include "model_writer/synthetic_model.h"

namespace {

bool write(const std::string& path, const std::vector<uint8_t>& bytes, size_t length) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, length, file) == length;
  return std::fclose(file) == 0 && ok;
}

// Small sections (a few KiB): the smallest synthetic vocabulary, the same without prefix and
// byte fallback, the head of the trained vocabulary with extra literal and duplicate pieces,
// and copies cut inside the header, a record and the last record.
bool write_tokenizer_seeds(const std::string& dir) {
  std::vector<std::pair<std::string, brisel::TokenizerSpec>> specs;
  const auto synthetic = brisel::synthetic_vocabulary(brisel::kFixedSyntheticPieces, nullptr);
  const brisel::TokenizerSpec* trained = brisel::trained_vocabulary(brisel::kTrainedPieces);
  if (!synthetic || trained == nullptr) return false;
  specs.emplace_back("synthetic", *synthetic);
  brisel::TokenizerSpec plain = *synthetic;
  plain.add_dummy_prefix = false;
  plain.byte_fallback = false;
  specs.emplace_back("plain", plain);
  brisel::TokenizerSpec head = *trained;
  head.pieces.resize(320);
  head.pieces.push_back({0.0f, brisel::kPieceLiteral, "<|turn"});
  head.pieces.push_back({-1.0f, brisel::kPieceNormal, head.pieces[300].text});
  specs.emplace_back("trained-head", head);
  bool ok = true;
  for (const auto& [name, spec] : specs) {
    const std::vector<uint8_t> blob = *brisel::write_tokenizer_blob(spec, nullptr);
    ok = ok && write(dir + "/" + name + ".section", blob, blob.size());
    for (size_t cut : {size_t{20}, size_t{100}, blob.size() - 1}) {
      ok = ok && write(dir + "/" + name + "-cut" + std::to_string(cut) + ".section", blob, cut);
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: fuzz_seed_writer MODEL_DIR [TOKENIZER_DIR]\n", stderr);
    return 2;
  }
  if (argc == 3 && !write_tokenizer_seeds(argv[2])) {
    std::fprintf(stderr, "fuzz_seed_writer: cannot write tokenizer seeds into %s\n", argv[2]);
    return 1;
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
