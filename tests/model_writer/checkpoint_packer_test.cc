// Tests of packing a float checkpoint: every tensor reaches the image with its value (half and
// word tensors exactly, quantised ones within the quantiser's error), hostile checkpoints fail
// with the tensor or rule named and leave no file behind, and the vocabulary list is checked.

#include "model_writer/checkpoint_packer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "model/model.h"
#include "model_writer/checkpoint_tensors.h"
#include "model_writer/piece_list.h"
#include "model_writer/quantizer.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"
#include "support/checkpoint_fixture.h"
#include "support/scratch_dir.h"

namespace brisel {
namespace {

// Relative error allowed per code width: the Lloyd-Max distortion of a Gaussian (4-bit 0.0095,
// 2-bit 0.117; see the quantiser tests) gives 0.10 and 0.34; small tensors sample it loosely.
double error_bound(uint32_t code_width) { return code_width == 2 ? 0.45 : 0.15; }

// The stream is a temporary that closes at the end of the statement, so the file is complete when
// this returns.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty string and no error, so callers that need contents
// must check for that.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A set makes the comparison independent of the order in which the directory is listed.
std::set<std::string> files_in(const ScratchDir& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// The reference allows edits in place. An unknown name fails the test but still returns the first
// entry, so the list must not be empty.
SafetensorsEntry& entry(std::vector<SafetensorsEntry>& entries, const std::string& name) {
  for (SafetensorsEntry& e : entries) {
    if (e.name == name) return e;
  }
  ADD_FAILURE() << "no fixture tensor " << name;
  return entries.front();
}

class CheckpointPacker : public testing::Test {
 protected:
  // This runs before each test, so the tensors are built anew. A fatal failure here makes gtest
  // skip the test body.
  void SetUp() override {
    std::string message;
    std::optional<SyntheticSpec> spec = spec_from_json(kPackFixtureConfig, &message);
    ASSERT_TRUE(spec) << message;
    spec->threads = 2;
    spec_ = *spec;
    tensors_ = fixture_tensors(spec_, 7);
  }

  SyntheticSpec spec_;
  // The float values that went into the checkpoint, kept to compare with what comes out of the
  // image.
  std::vector<FixtureTensor> tensors_;
};

TEST_F(CheckpointPacker, EveryTensorReachesTheImage) {
  std::string message;
  const auto image = pack_checkpoint(spec_, safetensors_file(fixture_entries(tensors_)), &message);
  ASSERT_TRUE(image) << message;
  std::string why;
  const auto model = Model::load(image->data(), image->size(), &why, 1);
  ASSERT_TRUE(model) << why;
  for (HeadCode code : {HeadCode::Embedding, HeadCode::Score, HeadCode::ThreeWay}) {
    EXPECT_NE(model->probe_head(code), nullptr) << "head " << static_cast<int>(code);
  }
  EXPECT_EQ(model->tokenizer().piece_count(), 300);

  const std::vector<CheckpointTensor> expected = checkpoint_tensors(spec_);
  // Source tensors, expected tensors and views are matched by position, so equal counts are
  // required before the loop.
  ASSERT_EQ(expected.size(), tensors_.size());
  const uint64_t directory = head_directory_index(spec_.config);
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const FixtureTensor& f = tensors_[i];
    SCOPED_TRACE(f.name);
    // The image has a head directory that the checkpoint lacks, so tensors from that position on
    // sit one place later. With a directory at 80, tensor 79 is view 79 and tensor 80 is view 81.
    const TensorView& view = model->views()[i < directory ? i : i + 1];
    ASSERT_EQ(view.kind, expected[i].kind);
    const std::vector<float>& v = f.values;
    if (view.kind == TensorKind::Half) {
      for (size_t k = 0; k < v.size(); ++k) {
        // Both sides are compared as stored bits, so the packer must round exactly as
        // float_to_half does.
        ASSERT_EQ(load_u16(view.data + 2 * k), float_to_half(v[k])) << "element " << k;
      }
    } else if (view.kind == TensorKind::Word) {
      for (size_t k = 0; k < v.size(); ++k) ASSERT_EQ(load_f32(view.data + 4 * k), v[k]);
    } else {
      ASSERT_EQ(view.code_width, expected[i].code_width);
      const uint64_t rows = view.dims[0], cols = view.dims[1];
      std::vector<float> back(rows * cols);
      // All rows are decoded before the comparison, because the error bound applies to the whole
      // matrix and not to single rows.
      for (uint64_t r = 0; r < rows; ++r) model->dequantize_row(view, r, &back[r * cols]);
      EXPECT_LE(relative_error(v.data(), back.data(), v.size()), error_bound(view.code_width));
    }
  }
}

TEST_F(CheckpointPacker, HostileCheckpointsFailAndLeaveNoFile) {
  using EditEntries = std::function<void(std::vector<SafetensorsEntry>&)>;
  using EditBytes = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    // Either hook may be null. This one changes tensors before the file is assembled; edit_bytes
    // changes the finished file, for damage such as truncation that the entries cannot express.
    EditEntries edit_entries;
    EditBytes edit_bytes;
    std::vector<std::string> expected;  // each must appear in the message
  } cases[] = {
      {"header length past the end",
       nullptr,
       [](std::vector<uint8_t>& b) { store_u64(b.data(), b.size()); },
       {"header length"}},
      {"offsets outside the data",
       [](auto& e) {
         // The range is 64 bytes long, as 16 floats need, so the size agrees with the shape and
         // the position alone is wrong.
         const uint64_t far = uint64_t{1} << 30;
         entry(e, "layers.0.query_norm").offsets = std::make_pair(far, far + 64);
       },
       nullptr,
       {"layers.0.query_norm", "past the data area"}},
      {"overlapping tensors",
       [](auto& e) {
         // The length is again right for 16 floats, but the range now covers the start of the data
         // area, which another tensor occupies.
         entry(e, "layers.0.key_norm").offsets = std::make_pair(uint64_t{0}, uint64_t{64});
       },
       nullptr,
       {"overlaps", "layers.0.key_norm"}},
      {"shape overflow",
       [](auto& e) {
         // 2^32 * 2^32 wraps to 0 in 64 bits, so an unchecked product would describe an empty
         // tensor instead of failing.
         entry(e, "final_norm").shape = {uint64_t{1} << 32, uint64_t{1} << 32, 2};
       },
       nullptr,
       {"final_norm", "overflows"}},
      {"unknown dtype",
       [](auto& e) { entry(e, "layers.1.key_norm").dtype = "I32"; },
       nullptr,
       {"layers.1.key_norm", "I32"}},
      {"NaN weight",
       [](auto& e) { store_f32(&entry(e, "layers.1.output_projection").bytes[4 * 7], NAN); },
       nullptr,
       {"layers.1.output_projection", "flat index 7", "not finite"}},
      {"infinite bfloat16 weight",
       [](auto& e) { store_u16(&entry(e, "token_embedding").bytes[2 * 3], 0xFF80); },
       nullptr,
       {"token_embedding", "flat index 3", "not finite"}},
      {"half weight beyond binary16",
       [](auto& e) { store_f32(&entry(e, "layers.0.query_norm").bytes[0], 1e6f); },
       nullptr,
       {"layers.0.query_norm", "binary16"}},
      {"mixer index out of range",
       [](auto& e) { store_f32(&entry(e, "mixer_index.0").bytes[4 * 5], 64.0f); },
       nullptr,
       {"mixer_index.0", "flat index 5", "outside"}},
      {"missing tensor",
       [](auto& e) {
         e.erase(std::find_if(e.begin(), e.end(),
                              [](const auto& t) { return t.name == "memory.0.memory_conv_taps"; }));
       },
       nullptr,
       {"missing tensor memory.0.memory_conv_taps"}},
      {"extra tensor",
       [](auto& e) {
         // The entry is well formed; what makes it fail is a layer number beyond the two layers of
         // the fixture.
         e.push_back(float_entry("layers.2.query_norm", {16}, std::vector<float>(16)));
       },
       nullptr,
       {"unexpected tensor layers.2.query_norm"}},
      {"wrong shape",
       [](auto& e) {
         // Both shapes hold 2048 values, so the byte size still fits and the dimensions themselves
         // must be compared.
         entry(e, "layers.0.key_projection").shape = {64, 32};
       },
       nullptr,
       {"layers.0.key_projection", "[32, 64] expected, found [64, 32]"}},
      {"truncated data",
       nullptr,
       [](std::vector<uint8_t>& b) { b.resize(b.size() - 5); },
       {"heads.three_way.6", "truncated"}},
      {"header not an object",
       nullptr,
       [](std::vector<uint8_t>& b) { b = safetensors_bytes("[]", {}); },
       {"not a JSON object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps files left by one from showing up in the listing of
    // another.
    ScratchDir dir;
    std::vector<SafetensorsEntry> entries = fixture_entries(tensors_);
    if (c.edit_entries) c.edit_entries(entries);
    std::vector<uint8_t> bytes = safetensors_file(entries);
    if (c.edit_bytes) c.edit_bytes(bytes);
    PackRequest request{dir.file("config.json"), dir.file("weights.safetensors"), "",
                        dir.file("model.tarn"), 2};
    std::ofstream(request.config_path) << kPackFixtureConfig;
    write_bytes(request.weights_path, bytes);
    std::string message;
    EXPECT_FALSE(pack_checkpoint_files(request, &message));
    for (const std::string& part : c.expected) {
      // Parts are searched separately, so the wording between them can change while the tensor and
      // the reason must still be named.
      EXPECT_NE(message.find(part), std::string::npos) << message;
    }
    // Comparing the full listing catches a leftover temporary file as well as an output file.
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"config.json", "weights.safetensors"}));
  }
}

TEST_F(CheckpointPacker, OutputIsReplacedOnlyBySuccess) {
  ScratchDir dir;
  PackRequest request{dir.file("config.json"), dir.file("weights.safetensors"), "",
                      dir.file("model.tarn"), 2};
  std::ofstream(request.config_path) << kPackFixtureConfig;
  std::vector<SafetensorsEntry> entries = fixture_entries(tensors_);
  // The good file is serialised before the next line spoils the entries, so it can be written
  // later for the successful run.
  const std::vector<uint8_t> good = safetensors_file(entries);
  store_f32(&entry(entries, "final_norm").bytes[0], INFINITY);
  write_bytes(request.weights_path, safetensors_file(entries));
  // An existing output gives the failed runs something to damage.
  std::ofstream(request.out_path) << "old model";
  std::string message;

  EXPECT_FALSE(pack_checkpoint_files(request, &message));
  EXPECT_EQ(read_text(request.out_path), "old model");
  PackRequest onto_input = request;
  // The weights still contain the infinity at this point, so the message check below matters: the
  // refusal must be about the path and not about the tensor.
  onto_input.out_path = request.weights_path;
  EXPECT_FALSE(pack_checkpoint_files(onto_input, &message));
  EXPECT_NE(message.find("replace an input"), std::string::npos) << message;

  // The same request is used again with valid weights, so the weights are all that separates
  // failure from success.
  write_bytes(request.weights_path, good);
  const auto summary = pack_checkpoint_files(request, &message);
  ASSERT_TRUE(summary) << message;
  const std::string image = read_text(request.out_path);
  EXPECT_EQ(image.size(), summary->image_bytes);
  EXPECT_EQ(summary->tensor_count, 90u + 2);  // plus the head directory and the tokenizer
  EXPECT_TRUE(
      Model::load(reinterpret_cast<const uint8_t*>(image.data()), image.size(), nullptr, 1));
  // Success replaces the old output and leaves no temporary file beside it.
  EXPECT_EQ(files_in(dir),
            (std::set<std::string>{"config.json", "weights.safetensors", "model.tarn"}));
}

TEST(PackSpec, VocabularyMustMatchTheConfiguration) {
  const std::string list =
      read_text(std::string(BRISEL_SOURCE_DIR) + "/tools/vocab/pieces_8000.jsonl");
  // read_text returns an empty string for a missing file, so this separates a list that was not
  // found from one that was refused.
  ASSERT_FALSE(list.empty());
  const TokenizerSpec* trained = trained_vocabulary(kTrainedPieces);
  ASSERT_NE(trained, nullptr);
  struct Case {
    const char* name;
    std::string config;
    // A view into list or into a literal, both of which outlive the table. No value means that no
    // vocabulary was supplied, which is accepted and gives a spec without pieces.
    std::optional<std::string_view> pieces;
    const char* error;  // nullptr: accepted
    size_t expected_pieces;
  } cases[] = {
      {"no list: the vocabulary comes later", kPackFixtureConfig, std::nullopt, nullptr, 0},
      {"list of the right size",
       R"({"base": "tiny", "vocab_size": 9000, "tokenizer_vocab": 8000, "heads": []})", list,
       nullptr, kTrainedPieces},
      {"list of another size", kPackFixtureConfig, list, "8000 pieces, the configuration needs 300",
       0},
      {"not a piece list", kPackFixtureConfig, std::string_view("[1, 2]"), "vocabulary: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    const auto spec = pack_spec(c.config, c.pieces, &message);
    if (c.error != nullptr) {
      EXPECT_FALSE(spec);
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      // A refused case has no spec, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(spec) << message;
    EXPECT_EQ(spec->tokenizer.pieces.size(), c.expected_pieces);
    if (c.expected_pieces == kTrainedPieces) {
      // The last piece is compared with the built-in vocabulary. Together with the size check,
      // this notices a list that is cut short or ends in a different order.
      EXPECT_EQ(spec->tokenizer.pieces.back().text, trained->pieces.back().text);
    }
  }
}

}  // namespace
}  // namespace brisel
