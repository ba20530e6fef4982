// The tool index: fingerprint values worked out by hand, one test per cache-file situation,
// and the selection order.

#include "conversation/tool_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/little_endian.h"
#include "support/scratch_dir.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kWindow = 160;
constexpr uint64_t kModel = 0x0123456789ABCDEFull;
// Smaller than the 6 components CountingEmbed returns by default, so an index vector of kDim
// components with unit length shows that the embedding was cut first and normalized afterwards.
constexpr uint64_t kDim = 4;

// A deterministic embedding of each text that counts its calls; `length` components.
struct CountingEmbed {
  // Tests set this back to 0 before the update they examine; otherwise the calls of an earlier
  // update would be counted too.
  int calls = 0;
  size_t length = 6;
  // The lambda holds `this`, so the struct must outlive the returned function, and a changed
  // `length` takes effect at the next call. The text must not be empty, because its first byte is
  // read.
  EmbedTextFunction function() {
    return [this](std::string_view text) {
      ++calls;
      std::vector<float> v(length);
      for (size_t i = 0; i < v.size(); ++i) {
        // Values run from -5 to 5. For {"name":"a"}, 12 bytes starting with '{' (123), component 0
        // is (84 + 0 + 123) % 11 - 5 = 4 and component 1 is 210 % 11 - 5 = -4. Steps of 3 modulo
        // 11 give four different leading values, so the cut vector cannot be all zeros and can be
        // normalized.
        v[i] =
            static_cast<float>((text.size() * 7 + i * 3 + static_cast<size_t>(text[0])) % 11) - 5;
      }
      return v;
    };
  }
};

// GoogleTest builds a new fixture object for each test, so the call count starts at 0 and edits to
// `embed_` do not reach the next test.
class ToolIndexFile : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return scratch_.file(name); }

  // Passing an empty ToolIndex as `current` stands for a new process: vectors can then come only
  // from the cache file or from the embedder, and `embed_.calls` tells which.
  ToolIndex update(const ToolIndex& current, const std::string& cache_path,
                   uint64_t model = kModel) {
    return update_tool_index(current, texts_, cache_path, kDim, kWindow, model, embed_.function());
  }

  // Binary mode keeps the bytes exact on platforms that translate line ends. A file that cannot be
  // opened reads as an empty vector.
  static std::vector<uint8_t> read_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Truncation matters for the shortened cases, where a tail of an older file would hide the
  // damage. The stream is closed on return, so the next update sees the whole file.
  static void write_bytes(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  ScratchDir scratch_;
  // The texts share their first byte but are 12, 13 and 14 bytes long, which gives each its own
  // vector; vectors stored in the wrong order would show.
  std::vector<std::string> texts_ = {R"({"name":"a"})", R"({"name":"bb"})", R"({"name":"ccc"})"};
  CountingEmbed embed_;
};

TEST(ToolIndex, Fingerprint) {
  // FNV-1a from 0 over: cap (8 bytes, big-endian), model fingerprint (8), texts + 0xFF each.
  EXPECT_EQ(tool_fingerprint({}, 160, 0), 0x22755a7ce0d9cbe0ull);
  // The 0xFF after each text marks where it ends, so moving bytes from one text to its neighbour
  // changes the hash; 0xFF does not occur in valid UTF-8.
  const std::vector<std::string> texts = {R"({"name":"a"})", R"({"name":"b"})"};
  EXPECT_EQ(tool_fingerprint(texts, 160, 0x0123456789abcdefull), 0x934da821f6b7b995ull);
  // The cap is sign-extended.
  const std::vector<std::string> x = {"x"};
  // As eight bytes, -1 is FF eight times; zero extension from 32 bits would give four 00 bytes
  // first and another hash.
  EXPECT_EQ(tool_fingerprint(x, -1, 1), 0xe0a42e2fb649c202ull);
}

TEST_F(ToolIndexFile, AbsentFileIsComputedAndWritten) {
  const ToolIndex index = update(ToolIndex{}, path("cache.bin"));
  EXPECT_EQ(embed_.calls, 3);
  ASSERT_EQ(index.vectors.size(), 3u);
  for (const auto& v : index.vectors) {
    ASSERT_EQ(v.size(), kDim);
    double sum = 0;
    // The squares are summed over the stored components only, so a norm taken over all 6 embedded
    // components would miss 1.
    for (float x : v) sum += x * x;
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  EXPECT_EQ(index.cache_path, path("cache.bin"));
  const std::vector<uint8_t> bytes = read_bytes(path("cache.bin"));
  // A 24-byte header (magic, version, dimension, count, 8-byte hash) and three vectors of 4
  // floats: 24 + 48 = 72 bytes.
  ASSERT_EQ(bytes.size(), 24 + 3 * kDim * 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "NRAT");
  EXPECT_EQ(load_u32(&bytes[4]), 2u);
  EXPECT_EQ(load_u32(&bytes[8]), kDim);
  EXPECT_EQ(load_u32(&bytes[12]), 3u);
  EXPECT_EQ(load_u64(&bytes[16]), tool_fingerprint(texts_, kWindow, kModel));
  // Vectors lie one after another without separators, so the second starts at 24 + 16 = 40.
  EXPECT_EQ(load_f32(&bytes[24 + 4 * kDim]), index.vectors[1][0]);
}

TEST_F(ToolIndexFile, SameToolsAndPathNeitherReadsNorWrites) {
  const ToolIndex first = update(ToolIndex{}, path("cache.bin"));
  // With the file gone both mistakes show: a lookup on disk would fail and raise the count to 6,
  // and a write would bring the file back.
  fs::remove(path("cache.bin"));
  const ToolIndex second = update(first, path("cache.bin"));
  EXPECT_EQ(embed_.calls, 3);
  EXPECT_FALSE(fs::exists(path("cache.bin")));
  EXPECT_EQ(second.vectors, first.vectors);
}

TEST_F(ToolIndexFile, MatchingFileIsLoadedInANewProcess) {
  // Paths are UTF-8 (on Windows they reach the wide file API).
  for (const char* name : {"cache.bin", "cach\xc3\xa9 \xe2\x98\x83.bin"}) {
    embed_.calls = 0;
    const ToolIndex first = update(ToolIndex{}, path(name));
    // The current index is empty again, so an unchanged call count means the vectors came from
    // disk.
    const ToolIndex loaded = update(ToolIndex{}, path(name));
    EXPECT_EQ(embed_.calls, 3) << name;  // only the first update embedded
    EXPECT_EQ(loaded.vectors, first.vectors) << name;
    EXPECT_EQ(loaded.cache_path, path(name));
  }
}

TEST_F(ToolIndexFile, SameToolsNewPathKeepsVectorsAndWritesThem) {
  const ToolIndex first = update(ToolIndex{}, path("one.bin"));
  const ToolIndex second = update(first, path("two.bin"));
  EXPECT_EQ(embed_.calls, 3);
  EXPECT_EQ(second.cache_path, path("two.bin"));
  // Equal bytes show that the vectors held in memory were written in full, under the same header
  // and hash.
  EXPECT_EQ(read_bytes(path("two.bin")), read_bytes(path("one.bin")));
}

TEST_F(ToolIndexFile, ForeignFilesAreRecomputedAndRewritten) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
  };
  // Each edit spoils one property of a valid 72-byte file. Offset 28 is the second component of
  // the first vector, and size - 4 is the last component of the last one, so the check for finite
  // values has to cover the whole body.
  const Case cases[] = {
      {"foreign hash", [](std::vector<uint8_t>& b) { b[16] ^= 1; }},
      {"other version", [](std::vector<uint8_t>& b) { store_u32(&b[4], 1); }},
      {"other magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"other dim", [](std::vector<uint8_t>& b) { store_u32(&b[8], kDim + 1); }},
      {"other count", [](std::vector<uint8_t>& b) { store_u32(&b[12], 2); }},
      {"truncated vectors", [](std::vector<uint8_t>& b) { b.resize(b.size() - 3); }},
      {"header only", [](std::vector<uint8_t>& b) { b.resize(24); }},
      {"short header", [](std::vector<uint8_t>& b) { b.resize(10); }},
      {"NaN value",
       [](std::vector<uint8_t>& b) { store_f32(&b[28], std::numeric_limits<float>::quiet_NaN()); }},
      {"infinite value", [](std::vector<uint8_t>& b) { store_f32(&b[b.size() - 4], -INFINITY); }},
  };
  const ToolIndex reference = update(ToolIndex{}, path("good.bin"));
  const std::vector<uint8_t> good = read_bytes(path("good.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    c.edit(bytes);
    write_bytes(path("cache.bin"), bytes);
    embed_.calls = 0;
    const ToolIndex index = update(ToolIndex{}, path("cache.bin"));
    EXPECT_EQ(embed_.calls, 3);
    EXPECT_EQ(index.vectors, reference.vectors);
    // Comparing with the untouched bytes shows that the damaged file was replaced as a whole,
    // including those that had become shorter.
    EXPECT_EQ(read_bytes(path("cache.bin")), good);
  }
}

TEST_F(ToolIndexFile, AnotherModelDoesNotTakeTheVectors) {
  const ToolIndex first = update(ToolIndex{}, path("cache.bin"));
  embed_.calls = 0;
  // Tools, path and window stay the same, so the model fingerprint alone must keep both the
  // vectors in memory and the file from being reused.
  const ToolIndex other = update(first, path("cache.bin"), kModel + 1);
  EXPECT_EQ(embed_.calls, 3);
  EXPECT_NE(other.hash, first.hash);
  // The temporary vector lives until the end of the full expression, so the pointer into it is
  // still valid while load_u64 reads.
  EXPECT_EQ(load_u64(&read_bytes(path("cache.bin"))[16]), other.hash);
}

TEST_F(ToolIndexFile, UnwritablePathLeavesNoFile) {
  // The first path lacks its parent directories and the second is itself a directory. Neither
  // failure may cost the caller the computed vectors.
  for (const std::string& p : {path("missing/dir/cache.bin"), scratch_.path().string()}) {
    SCOPED_TRACE(p);
    embed_.calls = 0;
    const ToolIndex index = update(ToolIndex{}, p);
    EXPECT_EQ(embed_.calls, 3);
    EXPECT_EQ(index.vectors.size(), 3u);
    // A plain existence check would fail for the second path, which exists as a directory.
    EXPECT_FALSE(fs::is_regular_file(p));
  }
}

TEST_F(ToolIndexFile, ShortEmbeddingsAreKeptButNotWritten) {
  // One component too few for the dimension in the file header.
  embed_.length = kDim - 1;
  const ToolIndex index = update(ToolIndex{}, path("cache.bin"));
  ASSERT_EQ(index.vectors.size(), 3u);
  EXPECT_EQ(index.vectors[0].size(), kDim - 1);
  EXPECT_FALSE(fs::exists(path("cache.bin")));
}

TEST_F(ToolIndexFile, NoPathNoFile) {
  const ToolIndex index = update(ToolIndex{}, "");
  EXPECT_EQ(index.cache_path, "");
  // A default-constructed directory_iterator is the end iterator, so equality means the directory
  // is empty.
  EXPECT_EQ(fs::directory_iterator(scratch_.path()), fs::directory_iterator());
}

TEST(ToolIndex, SelectTools) {
  struct Case {
    const char* name;
    std::vector<float> scores;  // each tool's vector is {score}, the query {1}
    size_t limit;
    std::vector<int32_t> selected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the first case only 0.1 at index 0 drops out, and the rest is listed by index, not by
  // score. In the second the four 0.9 scores leave one place, which index 0 takes from index 3 at
  // 0.5. In the third even -0.5 ranks above NaN.
  const Case cases[] = {
      {"six keep five in declaration order",
       {0.1f, 0.9f, 0.5f, 0.7f, 0.3f, 0.8f},
       5,
       {1, 2, 3, 4, 5}},
      {"a tie goes to the lower index", {0.5f, 0.9f, 0.9f, 0.5f, 0.9f, 0.9f}, 5, {0, 1, 2, 4, 5}},
      {"NaN is the lowest", {nan, 0.1f, -0.5f, nan, 0.2f, 0.3f}, 4, {1, 2, 4, 5}},
      {"fewer tools than the limit", {0.2f, 0.1f}, 5, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> vectors;
    // The second component is 1 for every tool and has no partner in the query; reading past the
    // query's end for it would be an error.
    for (float s : c.scores) vectors.push_back({s, 1.0f});
    const std::vector<float> query = {1.0f};  // common length: the first component only
    EXPECT_EQ(select_tools(query, vectors, c.limit), c.selected);
  }
}

}  // namespace
}  // namespace brisel
