// Encoding throughput of our tokenizer and of sentencepiece on the same trained vocabulary and
// the same English text (the licence texts every Debian system has, and our own domain lines),
// encoded paragraph by paragraph as prompts are. The ratio benchmark times both in one run.

#include <benchmark/benchmark.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model_writer/piece_list.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

// Copies the raw bytes into a string. A file that cannot be opened gives an empty string rather
// than an error, so it simply adds no paragraphs.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Paragraphs (text between blank lines) of every input file, in a fixed order.
const std::vector<std::string>& paragraphs() {
  // Read and split once, on first use; later calls return the same vector, so both encoders get
  // identical text.
  static const std::vector<std::string> all = [] {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error-code overload a missing directory gives an empty range instead of an
    // exception, which leaves the domain text as the only input.
    for (const auto& entry :
         std::filesystem::directory_iterator("/usr/share/common-licenses", error)) {
      // Symlinks are left out so that a licence reachable under two names is not counted twice.
      if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting keeps the paragraph order the same from
    // run to run.
    std::sort(files.begin(), files.end());
    files.push_back(std::string(BRISEL_SOURCE_DIR) + "/tools/vocab/domain_text.txt");
    std::vector<std::string> out;
    for (const auto& path : files) {
      std::istringstream lines(read_file(path));
      std::string paragraph;
      for (std::string line; std::getline(lines, line);) {
        // A line of only spaces, tabs or carriage returns also ends a paragraph. The lines "a",
        // "b", " ", "c" give the paragraphs "a\nb" and "c"; several blank lines in a row add no
        // empty ones.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
          if (!paragraph.empty()) out.push_back(std::move(paragraph));
          // Needed after the move, which leaves the string valid but with unspecified contents.
          paragraph.clear();
        } else {
          paragraph += paragraph.empty() ? line : "\n" + line;
        }
      }
      // Text that runs to the end of the file has no blank line after it to push the last
      // paragraph.
      if (!paragraph.empty()) out.push_back(std::move(paragraph));
    }
    return out;
  }();
  return all;
}

// The blank lines between paragraphs are not counted, since neither encoder is given them.
int64_t text_bytes() {
  int64_t bytes = 0;
  for (const std::string& p : paragraphs()) bytes += static_cast<int64_t>(p.size());
  return bytes;
}

// An empty `ours` also marks the whole pair as unusable, whichever half failed to load.
struct Engines {
  std::optional<Tokenizer> ours;
  sentencepiece::SentencePieceProcessor theirs;
};

// The trained vocabulary of `pieces` pieces, in both forms; nullptr when either is missing.
const Engines* engines(uint32_t pieces) {
  static std::map<uint32_t, std::unique_ptr<Engines>> cache;
  // A null slot means this size has not been tried yet. A failed attempt leaves a non-null slot
  // with `ours` empty, so loading is not repeated and later calls return nullptr.
  auto& slot = cache[pieces];
  if (!slot) {
    slot = std::make_unique<Engines>();
    const TokenizerSpec* spec = trained_vocabulary(pieces);
    if (spec != nullptr) {
      std::vector<uint8_t> blob = *write_tokenizer_blob(*spec, nullptr);
      slot->ours = Tokenizer::load(blob.data(), blob.size(), pieces);
    }
    const std::string model =
        std::string(BRISEL_SOURCE_DIR) + "/tools/vocab/bpe_" + std::to_string(pieces) + ".model";
    // Without the sentencepiece model our tokenizer is dropped too, so no benchmark reports one
    // encoder where the other cannot run.
    if (!slot->theirs.Load(model).ok()) slot->ours.reset();
  }
  return slot->ours ? slot.get() : nullptr;
}

size_t encode_ours(const Engines& e) {
  size_t tokens = 0;
  for (const std::string& p : paragraphs()) tokens += e.ours->encode(p, true).size();
  return tokens;
}

size_t encode_theirs(const Engines& e) {
  size_t tokens = 0;
  std::vector<int> ids;
  for (const std::string& p : paragraphs()) {
    // A paragraph that sentencepiece fails to encode adds nothing to the count.
    if (e.theirs.Encode(p, &ids).ok()) tokens += ids.size();
  }
  return tokens;
}

void BM_EncodeOurs(benchmark::State& state) {
  const Engines* e = engines(static_cast<uint32_t>(state.range(0)));
  if (e == nullptr) return state.SkipWithError("trained vocabulary missing");
  size_t tokens = 0;
  // The count is overwritten on each pass, so the counter shows the tokens of one pass over the
  // text, not a sum over iterations.
  for (auto _ : state) benchmark::DoNotOptimize(tokens = encode_ours(*e));
  state.SetBytesProcessed(state.iterations() * text_bytes());
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EncodeOurs)
    ->Arg(kTrainedPieces)
    ->Arg(kLargeTrainedPieces)
    ->Unit(benchmark::kMillisecond);

void BM_EncodeSentencepiece(benchmark::State& state) {
  const Engines* e = engines(static_cast<uint32_t>(state.range(0)));
  if (e == nullptr) return state.SkipWithError("trained vocabulary missing");
  size_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = encode_theirs(*e));
  state.SetBytesProcessed(state.iterations() * text_bytes());
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EncodeSentencepiece)
    ->Arg(kTrainedPieces)
    ->Arg(kLargeTrainedPieces)
    ->Unit(benchmark::kMillisecond);

// Both encoders in turn on every iteration; ratio > 1 means ours is faster.
void BM_EncodeOursVsSentencepiece(benchmark::State& state) {
  const Engines* e = engines(static_cast<uint32_t>(state.range(0)));
  if (e == nullptr) return state.SkipWithError("trained vocabulary missing");
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(encode_ours(*e));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(encode_theirs(*e));
    ours += middle - start;
    theirs += Clock::now() - middle;
  }
  // For example, 10 passes over 500,000 bytes are 5 MB; with 0.5 s for ours and 1 s for theirs,
  // the counters show 10 and 5 MB/s and a ratio of 2.
  const double megabytes = static_cast<double>(state.iterations()) * text_bytes() / 1e6;
  const double ours_s = std::chrono::duration<double>(ours).count();
  const double theirs_s = std::chrono::duration<double>(theirs).count();
  state.counters["ours_MBps"] = megabytes / ours_s;
  state.counters["sentencepiece_MBps"] = megabytes / theirs_s;
  state.counters["ratio"] = theirs_s / ours_s;
  state.counters["text_KB"] = static_cast<double>(text_bytes()) / 1e3;
}
BENCHMARK(BM_EncodeOursVsSentencepiece)
    ->Arg(kTrainedPieces)
    ->Arg(kLargeTrainedPieces)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brisel
