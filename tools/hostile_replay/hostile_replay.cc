// Replays hostile inputs (the fuzzers' corpora) through the six exported functions and prints
// one line per input: its kind, its file name, the return code and the error text. The lines
// depend only on the inputs, so the same corpora give the same lines on every platform; CI
// compares the Windows DLL's lines under wine with the Linux library's.
//
//   hostile_replay --model GOOD.tarn --tools GOOD.json [--models DIR]... [--tool-texts DIR]...
//                  [--caches DIR]... --scratch DIR
//
// --models: each file is a model image for brisel_load, followed by an embedding, an init and
//   a short turn when it loads. --tool-texts: each file is the tools text of brisel_init on
//   the good model. --caches: each file becomes the tool cache file of brisel_init on the good
//   model and tools. Files over 4 MiB are skipped (the fuzzers' own limit).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brisel.h"

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMaxInput = 4u << 20;

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The regular files of `dirs` up to kMaxInput bytes, ordered by name.
std::vector<fs::path> inputs(const std::vector<std::string>& dirs) {
  std::vector<fs::path> files;
  for (const std::string& dir : dirs) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
      if (entry.is_regular_file(error) && entry.file_size(error) <= kMaxInput) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

void report(const char* kind, const fs::path& file, int64_t code) {
  std::printf("%s %s: %lld %s\n", kind, file.filename().string().c_str(), static_cast<long long>(code),
              brisel_last_error());
}

}  // namespace

int main(int argc, char** argv) {
  std::string model_path, tools_path, scratch;
  std::vector<std::string> model_dirs, tool_dirs, cache_dirs;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--model") {
      model_path = value;
    } else if (flag == "--tools") {
      tools_path = value;
    } else if (flag == "--models") {
      model_dirs.push_back(value);
    } else if (flag == "--tool-texts") {
      tool_dirs.push_back(value);
    } else if (flag == "--caches") {
      cache_dirs.push_back(value);
    } else if (flag == "--scratch") {
      scratch = value;
    } else {
      std::fprintf(stderr, "hostile_replay: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (model_path.empty() || tools_path.empty() || scratch.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: hostile_replay --model FILE --tools FILE --scratch DIR [--models DIR]... "
                         "[--tool-texts DIR]... [--caches DIR]...\n");
    return 2;
  }
  const std::vector<uint8_t> model = read_bytes(model_path);
  std::vector<uint8_t> tools = read_bytes(tools_path);
  tools.push_back(0);
  char document[4096];
  float embedding[1024];

  for (const fs::path& file : inputs(model_dirs)) {
    const std::vector<uint8_t> image = read_bytes(file);
    const int32_t loaded = brisel_load(image.data(), image.size());
    report("load", file, loaded);
    if (loaded != 0) continue;
    report("embed", file, brisel_embed("hello", embedding, 1024));
    report("init", file, brisel_init("", "[]", nullptr));
    report("complete", file, brisel_complete("turn on the lights", 8, document, sizeof(document)) >= 0);
    brisel_reset();
  }

  const auto load_good = [&] {
    if (brisel_load(model.data(), model.size()) != 0) {
      std::fprintf(stderr, "hostile_replay: %s does not load: %s\n", model_path.c_str(), brisel_last_error());
      return false;
    }
    return true;
  };
  if ((!tool_dirs.empty() || !cache_dirs.empty()) && !load_good()) return 1;
  for (const fs::path& file : inputs(tool_dirs)) {
    std::vector<uint8_t> text = read_bytes(file);
    text.push_back(0);
    report("tools", file, brisel_init("", reinterpret_cast<const char*>(text.data()), nullptr));
  }
  const std::string cache = (fs::path(scratch) / "hostile_replay.cache").string();
  for (const fs::path& file : inputs(cache_dirs)) {
    // Written by hand: mingw's copy_file takes any two files for the same one and refuses.
    const std::vector<uint8_t> bytes = read_bytes(file);
    std::ofstream out(cache, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "hostile_replay: cannot copy %s\n", file.string().c_str());
      return 1;
    }
    report("cache", file, brisel_init("", reinterpret_cast<const char*>(tools.data()), cache.c_str()));
  }
  return 0;
}
