// The model built from the named synthetic images: prepared values against the writer's own
// reconstruction and independent computations, the model's threads, and loading through the
// exported functions.

#include "model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brisel.h"
#include "model/model_test_images.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"
#include "runtime/quant_types.h"
#include "support/layout_image.h"

namespace brisel {
namespace {

// Loads writer-made images and checks what Model prepares from them. load_image turns a refusal
// into a non-fatal failure and still returns the null pointer, so tests that go on to use the
// result assert on it first. Tests that only read share the one model behind full_model; those
// that need another codebook, configuration or lifetime load their own. Expected rows come from
// writer_row, which takes the model's codebook, so the first test pins that codebook before
// relying on it. The last test works on the state that the brisel functions keep between calls.
std::unique_ptr<Model> load_image(const std::vector<uint8_t>& image) {
  std::string why;
  std::unique_ptr<Model> model = Model::load(image.data(), image.size(), &why);
  EXPECT_TRUE(model) << why;
  return model;
}

// Loaded once: the full model has every code width, taps, memory modules and three heads
// with quantised slots.
const Model& full_model() {
  // The image stays in a static map inside named_model_image. That map is constructed while this
  // initialiser runs, so at exit it is destroyed after the model, and the image outlives the views
  // into it.
  static const std::unique_ptr<Model> model = load_image(testing::named_model_image("full"));
  return *model;
}

// Returns 0 for an empty vector. fmax drops a NaN operand, so a NaN element does not show in the
// result.
float largest_magnitude(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

TEST(Model, DequantizeRowMatchesTheWriterForEveryTensor) {
  const Model& model = full_model();
  // writer_row below decodes with the model's own codebook. Without this check a misread codebook
  // would distort both sides alike and the rows would still agree.
  ASSERT_EQ(model.codebook(), testing::writer_codebook());
  std::set<uint32_t> widths;
  for (uint64_t t = 0; t < model.views().size(); ++t) {
    const TensorView& view = model.views()[t];
    if (view.kind != TensorKind::Quant) continue;
    widths.insert(view.code_width);
    // First, middle and last row. A tensor with a single row gives 0 three times, and one with two
    // rows gives 0, 1, 1.
    for (uint64_t row : {uint64_t{0}, view.rows() / 2, view.rows() - 1}) {
      SCOPED_TRACE("tensor " + std::to_string(t) + " row " + std::to_string(row));
      std::vector<float> got(view.cols());
      model.dequantize_row(view, row, got.data());
      const std::vector<float> expected = testing::writer_row(view, model.codebook(), row);
      // The tolerance follows the row's largest value because the Hadamard transform makes each
      // output a sum over its group, so rounding error does not shrink with a small result. A row
      // of zeros leaves no tolerance and must match exactly.
      const float tolerance = 1e-5f * largest_magnitude(expected);
      for (uint64_t k = 0; k < view.cols(); ++k) {
        ASSERT_NEAR(got[k], expected[k], tolerance) << "column " << k;
      }
    }
  }
  // Proves that the loop met each code width, so the test cannot pass by skipping tensors. Width 0
  // is still reported as 0 by the view, although it is stored like width 4.
  EXPECT_EQ(widths, (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(Model, QuantMatrixDescribesTheStoredTensor) {
  const Model& model = full_model();
  // Bytes for the 128 codes of one group: width 3 takes 128 * 3 / 8 = 48. Width 0 is laid out as 4
  // bits, hence 64, and width 5 is the ternary code, which takes 2 bits and so 32 bytes.
  const std::map<uint32_t, uint32_t> code_bytes = {{0, 64}, {1, 16}, {2, 32},
                                                   {3, 48}, {4, 64}, {5, 32}};
  for (uint64_t t = 0; t < model.views().size(); ++t) {
    SCOPED_TRACE(t);
    const TensorView& view = model.views()[t];
    const QuantMatrix m = model.quant_matrix(t);
    // Other kinds keep their index but yield a matrix with zero rows and no scales, so a caller
    // can tell them apart without looking at the view.
    if (view.kind != TensorKind::Quant) {
      EXPECT_EQ(m.rows, 0u);
      EXPECT_EQ(model.scales_for(t), nullptr);
      continue;
    }
    // Rounds up, so a partly filled last group counts: 130 columns give 257 / 128 = 2 groups.
    const uint32_t groups = (view.dims[1] + 127) / 128;
    EXPECT_EQ(m.codes, view.data);
    EXPECT_EQ(m.rows, view.dims[0]);
    EXPECT_EQ(m.cols, view.dims[1]);
    EXPECT_EQ(m.groups, groups);
    EXPECT_EQ(m.code_width, view.code_width);
    EXPECT_EQ(m.bytes_per_group, code_bytes.at(view.code_width));
    const uint64_t scale_count = uint64_t{view.dims[0]} * groups;
    // The binary16 scales, one per row and group, close the tensor's bytes, so they are found by
    // counting back from the end. Two rows of two groups put them in the last 8 bytes.
    const uint8_t* stored = view.data + view.size - 2 * scale_count;
    for (uint64_t i : {uint64_t{0}, scale_count / 3, scale_count - 1}) {
      // Exact comparison is right here, since each binary16 value has an exact float.
      ASSERT_EQ(m.scales[i], half_to_float(load_u16(stored + 2 * i))) << "scale " << i;
    }
  }
  // An index one past the last view must give the empty matrix instead of reading beyond the
  // table.
  EXPECT_EQ(model.quant_matrix(model.views().size()).rows, 0u);
}

TEST(Model, LayersAndModulesBindTheirTensors) {
  const Model& model = full_model();
  const ModelConfig& c = model.config();
  ASSERT_EQ(model.layers().size(), 3u);
  EXPECT_EQ(model.layer_order(), (std::vector<uint32_t>{0, 1, 2}));
  // With convolution taps a layer holds 27 tensors; the projections stand at slots 1, 2, 3
  // and, after the taps, 9 and 10.
  for (uint32_t l = 0; l < 3; ++l) {
    SCOPED_TRACE(l);
    const LayerWeights& w = model.layers()[l];
    // One view stands before the layers, so layer 1 starts at view 28 and its query projection is
    // view 29.
    const uint64_t first = 1 + 27 * uint64_t{l};
    EXPECT_EQ(w.query.codes, model.views()[first + 1].data);
    EXPECT_EQ(w.key.codes, model.views()[first + 2].data);
    EXPECT_EQ(w.value.codes, model.views()[first + 3].data);
    EXPECT_EQ(w.output_gate.codes, model.views()[first + 9].data);
    EXPECT_EQ(w.output.codes, model.views()[first + 10].data);
    EXPECT_EQ(w.query.rows, c.n_heads * c.head_dim);
    EXPECT_EQ(w.value.rows, c.n_kv_heads * c.v_head_dim);
    EXPECT_EQ(w.output.cols, c.n_heads * c.v_head_dim);
    EXPECT_EQ(w.conv_taps.size(), 3u * (4 * 32 + 2 * (32 + 64)));
  }
  // View 0, the 81 layer views and eleven more come first, so the modules begin at view 93. The
  // second module's table is then view 97, and the final norm follows both modules at view 101.
  const uint64_t memory_first = 3 * 27 + 12;
  ASSERT_EQ(model.memory_modules().size(), 2u);
  EXPECT_EQ(model.memory_modules()[1].table.codes, model.views()[memory_first + 4].data);
  EXPECT_EQ(model.memory_modules()[1].layer, 2u);
  EXPECT_EQ(model.token_embedding().rows, 8192u);
  // Comparing addresses, not values, shows that the norm is read in place from the image and not
  // from a converted copy.
  EXPECT_EQ(model.final_norm(),
            reinterpret_cast<const uint16_t*>(model.views()[memory_first + 8].data));
  EXPECT_EQ(model.blob_count(), 1u);
  EXPECT_EQ(model.mixer_shape().a, 16u);  // h = 256
  EXPECT_EQ(model.mixer_shape().b, 16u);
}

// Each int8 row against the writer's reconstruction of its source row. A value that lands
// within rounding of a .5 boundary may differ by one.
TEST(Model, StreamProjectionsAreRequantisedPerRow) {
  const Model& model = full_model();
  const StreamWeights& s = model.streams();
  const uint32_t streams = 3;
  const uint64_t first = 3 * 27 + 7;  // the three projections follow six half tables
  ASSERT_EQ(s.streams, streams);
  ASSERT_EQ(s.cols, streams * 128);
  struct Part {
    const char* name;
    // Wrapping the three accessors gives them one signature, so a single loop can check them. The
    // lambdas hold s by reference, which is valid because the shared model lives on.
    std::function<Int8Rows(uint32_t)> rows;
    uint64_t source;
    // Rows that one layer owns in the source tensor: 3 for pre and post, 9 for res.
    uint32_t per_layer;
  } parts[] = {
      {"pre", [&](uint32_t l) { return s.pre(l); }, first, streams},
      {"post", [&](uint32_t l) { return s.post(l); }, first + 1, streams},
      {"res", [&](uint32_t l) { return s.res(l); }, first + 2, streams * streams},
  };
  uint64_t off_by_one = 0;
  uint64_t total = 0;
  for (const Part& p : parts) {
    const TensorView& source = model.views()[p.source];
    for (uint32_t l = 0; l < 3; ++l) {
      const Int8Rows rows = p.rows(l);
      ASSERT_EQ(rows.rows, p.per_layer);
      ASSERT_EQ(rows.cols, s.cols);
      for (uint32_t r = 0; r < p.per_layer; ++r) {
        SCOPED_TRACE(std::string(p.name) + " layer " + std::to_string(l) + " row " +
                     std::to_string(r));
        // The source tensor stacks the layers' rows, so row 4 of layer 2 in "res" is source row 2
        // * 9 + 4 = 22.
        const std::vector<float> v =
            testing::writer_row(source, model.codebook(), uint64_t{l} * p.per_layer + r);
        const float m = largest_magnitude(v);
        // The largest magnitude maps to 127. With m = 2.54 the scale is 0.02 and a value of 0.5
        // becomes 25. A row of zeros takes scale 1, which avoids dividing by zero.
        const float scale = m > 0.0f ? m / 127.0f : 1.0f;
        ASSERT_NEAR(rows.row_scale[r], scale, 1e-5f * scale);
        for (uint32_t k = 0; k < rows.cols; ++k) {
          const long expected = std::lround(v[k] / scale);
          const int got = rows.values[uint64_t{r} * rows.cols + k];
          ASSERT_LE(std::abs(got - expected), 1) << "column " << k;
          off_by_one += got != expected;
          ++total;
        }
      }
    }
  }
  // Fewer than one value in a thousand may differ. Multiplying keeps the test in whole numbers,
  // and the strict comparison also fails if nothing was counted.
  EXPECT_LT(off_by_one * 1000, total);
}

// The copies of the quantised head slots against the reconstruction, value by value.
TEST(Model, HeadCopiesAreTheRoundedReconstruction) {
  const Model& model = full_model();
  int quantised = 0;
  for (HeadCode code : {HeadCode::Embedding, HeadCode::Score, HeadCode::ThreeWay}) {
    const ProbeHeadWeights* head = model.probe_head(code);
    ASSERT_NE(head, nullptr);
    // The matrix slots are the even ones, so slot / 2 numbers their copies 0, 1 and 2.
    for (uint32_t slot : {0u, 2u, 4u}) {
      SCOPED_TRACE("head " + std::to_string(static_cast<int>(code)) + " slot " +
                   std::to_string(slot));
      const TensorView& view = *head->slots[slot];
      const std::vector<uint16_t>& copy = head->half_copies[slot / 2];
      // A slot already stored as binary16 needs no copy: matrix() must hand out the image's own
      // bytes and the copy must stay empty.
      if (view.kind == TensorKind::Half) {
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(head->matrix(slot), reinterpret_cast<const uint16_t*>(view.data));
        continue;
      }
      ++quantised;
      ASSERT_EQ(copy.size(), view.rows() * view.cols());
      EXPECT_EQ(head->matrix(slot), copy.data());
      for (uint64_t r = 0; r < view.rows(); ++r) {
        const std::vector<float> v = testing::writer_row(view, model.codebook(), r);
        const float tolerance = 1e-5f * largest_magnitude(v);
        for (uint64_t k = 0; k < view.cols(); ++k) {
          // Within half a binary16 step (2^-11 relative, 2^-25 absolute) of the value.
          const float half = half_to_float(copy[r * view.cols() + k]);
          // Three allowances are added: the relative rounding step, the absolute one that takes
          // over for tiny values, and the float error of the reconstruction. For a value of 1 the
          // first is about 0.00049.
          ASSERT_LE(std::fabs(half - v[k]),
                    std::fabs(v[k]) / 2048.0f + std::ldexp(1.0f, -25) + tolerance)
              << "row " << r << " column " << k;
        }
      }
    }
  }
  // Of the nine slots visited, six are quantised and three are not, so both branches above are
  // known to have run.
  EXPECT_EQ(quantised, 6);
}

TEST(Model, RotaryTables) {
  for (const char* name : {"tiny", "full"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Model> model = load_image(testing::named_model_image(name));
    ASSERT_TRUE(model);
    const uint32_t head_dim = model->config().head_dim;
    const RotaryTables& t = model->rotary();
    ASSERT_EQ(t.frequency.size(), head_dim / 2);
    ASSERT_EQ(t.cos.size(), head_dim / 2);
    ASSERT_EQ(t.sin.size(), head_dim / 2);
    for (uint32_t i = 0; i < head_dim / 2; ++i) {
      // 10000^(-2i/n) = e^(-2i ln(10000) / n), in long double.
      const long double f = std::exp(-2.0L * i * std::log(10000.0L) / head_dim);
      // The frequencies fall by orders of magnitude, so their tolerance is relative. Cosine and
      // sine stay within 1 and take an absolute one. Both are about one float step at 1.
      EXPECT_NEAR(t.frequency[i], static_cast<double>(f), 1.2e-7 * static_cast<double>(f));
      EXPECT_NEAR(t.cos[i], std::cos(static_cast<double>(f)), 1.2e-7);
      EXPECT_NEAR(t.sin[i], std::sin(static_cast<double>(f)), 1.2e-7);
    }
  }
}

// The codebook of an image replaced in place (the layout does not depend on it).
std::vector<uint8_t> with_codebook(std::vector<uint8_t> image, const std::vector<float>& levels) {
  // The image arrives by value, so the cached one that other tests share is left alone. Level i is
  // written 4 * i bytes after the header.
  for (size_t i = 0; i < levels.size(); ++i)
    store_f32(image.data() + kHeaderBytes + 4 * i, levels[i]);
  return image;
}

TEST(Model, CodeTables) {
  struct Case {
    const char* name;
    std::vector<float> codebook;  // the 28 levels; empty: the writer's
  };
  std::vector<float> zero(28, 0.0f);
  std::vector<float> mixed(28, 0.0f);
  for (int i = 4; i < 12; ++i) mixed[i] = (i - 7.5f) * 0.01f;  // only the 3-bit book
  mixed[27] = -3.0f;                                           // one 4-bit level
  const Case cases[] = {{"writer codebook", {}}, {"all zero", zero}, {"partly zero", mixed}};
  const auto& tiny = testing::named_model_image("tiny");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is a temporary that ends with this statement. The checks below therefore keep to
    // the codebook and the code tables and do not follow views into it.
    std::unique_ptr<Model> model =
        load_image(c.codebook.empty() ? tiny : with_codebook(tiny, c.codebook));
    ASSERT_TRUE(model);
    const CodeTables& t = model->code_tables();
    // The 28 levels are three books laid end to end: 4 levels from index 0, 8 from 4 and 16 from
    // 12. Index 27, set in the mixed case, is thus the last level of the third book.
    const int starts[3] = {0, 4, 12};
    const int counts[3] = {4, 8, 16};
    for (int slot = 0; slot < 3; ++slot) {
      SCOPED_TRACE(slot);
      float largest = 0.0f;
      for (int k = 0; k < counts[slot]; ++k) {
        largest = std::fmax(largest, std::fabs(model->codebook()[starts[slot] + k]));
      }
      // A book of zeros has no largest level to map to 127, so its scale is 1 and its codes are 0.
      if (largest == 0.0f) {
        EXPECT_EQ(t.level_scale[slot], 1.0f);
      } else {
        EXPECT_FLOAT_EQ(t.level_scale[slot], largest / 127);
      }
      bool reaches_127 = false;
      for (int k = 0; k < 16; ++k) {
        // Each table has 16 entries whatever the book's size; those past its count must read as
        // level 0.
        const float level = k < counts[slot] ? model->codebook()[starts[slot] + k] : 0.0f;
        const int q = t.levels[slot][k];
        // Within half a step of the level, and the largest level at full scale.
        EXPECT_LE(std::fabs(q * t.level_scale[slot] - level), t.level_scale[slot] * 0.5001f) << k;
        reaches_127 = reaches_127 || std::abs(q) == 127;
        EXPECT_EQ(t.float_levels[slot][k], level);
        // The unsigned copy is shifted by 128, so -127 is stored as 1, 0 as 128 and 127 as 255.
        EXPECT_EQ(t.biased[slot][k], static_cast<uint8_t>(q + 128)) << k;
      }
      // In a book with a nonzero level the full int8 range must be used, and in a zero book it
      // must not be.
      EXPECT_EQ(reaches_127, largest > 0.0f);
    }
    // Ternary codes 0, 1, 2, 3 read as 0, +t, 0, -t; binary codes as -b, +b.
    const float t_level = 1.2240064f / std::sqrt(128.0f);
    const float b_level = 0.7978845f / std::sqrt(128.0f);
    EXPECT_EQ(std::vector<int>(t.levels[kSlotTernary], t.levels[kSlotTernary] + 4),
              (std::vector<int>{0, 127, 0, -127}));
    EXPECT_EQ(std::vector<int>(t.levels[kSlotBinary], t.levels[kSlotBinary] + 2),
              (std::vector<int>{-127, 127}));
    EXPECT_FLOAT_EQ(t.level_scale[kSlotTernary], t_level / 127);
    EXPECT_FLOAT_EQ(t.level_scale[kSlotBinary], b_level / 127);
  }
}

TEST(Model, KvCodeBitsNeedPowerOfTwoHeads) {
  struct Case {
    uint32_t bits;
    uint32_t head_dim;
    uint32_t v_head_dim;
    // The bits survive only when they are 2, 3 or 4 and both head sizes are powers of two. A head
    // size of 48 loads but turns the setting to 0, as do 1, 5 and 8 bits; none of these refuses
    // the model.
    uint32_t kept;
  } cases[] = {
      {3, 48, 16, 0}, {3, 16, 16, 3}, {2, 16, 32, 2}, {4, 32, 16, 4}, {4, 16, 48, 0},
      {1, 16, 16, 0}, {5, 16, 16, 0}, {0, 16, 16, 0}, {8, 64, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, heads " + std::to_string(c.head_dim) + "/" +
                 std::to_string(c.v_head_dim));
    ModelConfig config = testing::small_config();
    config.kv_code_bits = c.bits;
    config.head_dim = c.head_dim;
    config.v_head_dim = c.v_head_dim;
    std::unique_ptr<Model> model =
        load_image(testing::write_image(testing::required_layout(config)));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->config().kv_code_bits, c.kept);
  }
}

// Threads of this process, or -1 where the system does not list them.
int process_threads() {
#if defined(_WIN32)
  return -1;  // no /proc (under wine the path would name the host process's threads)
#else
  // The directory has one subdirectory per thread. Passing an error_code makes a missing path
  // return -1 instead of throwing.
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/self/task", error);
  if (error) return -1;
  int count = 0;
  for (const auto& entry : it) count += entry.is_directory() ? 1 : 0;
  return count;
#endif
}

TEST(Model, OwnsItsWorkerThreads) {
  // Threads of a model that an earlier test left loaded are in this count too, so only differences
  // from it mean anything.
  const int before = process_threads();
  if (before < 0) GTEST_SKIP() << "no thread list on this system";
  std::unique_ptr<Model> model = load_image(testing::named_model_image("tiny"));
  ASSERT_TRUE(model);
  const int threads = model->pool().thread_count();
  EXPECT_EQ(threads, default_worker_count());
  // The calling thread counts as one of the pool's workers, so a pool of 8 starts 7 threads and a
  // pool of 1 starts none.
  EXPECT_EQ(process_threads(), before + threads - 1);
  model.reset();
  // The count is read straight after reset, so the destructor must have joined the workers, not
  // merely told them to stop.
  EXPECT_EQ(process_threads(), before);

  // A load refused by the build has started and joined its pool by the time it returns.
  ModelConfig config = testing::with_memory(testing::small_config(), 1);
  config.memory_width = 16;
  std::vector<uint8_t> refused = testing::write_image(testing::required_layout(config));
  std::string why;
  EXPECT_EQ(Model::load(refused.data(), refused.size(), &why), nullptr);
  // A null result alone could come from another rule; the field name ties the refusal to the
  // memory setting.
  EXPECT_NE(why.find("memory_heads"), std::string::npos) << why;
  EXPECT_EQ(process_threads(), before);
}

TEST(BriselLoad, RefusedSecondImageLeavesNoModel) {
  const std::vector<uint8_t>& good = testing::named_model_image("tiny");
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
  };
  ModelConfig memory = testing::with_memory(testing::small_config(), 1);
  memory.memory_width = 4;
  testing::LayoutImage no_blob = testing::required_layout(testing::small_config());
  no_blob.tokenizer_blob = false;
  const Case cases[] = {
      {"memory heads x width below d_model",
       testing::write_image(testing::required_layout(memory))},
      {"no blob", testing::write_image(no_blob)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a successful load, so there is a model that the refused one could
    // leave behind.
    ASSERT_EQ(brisel_load(good.data(), good.size()), 0);
    EXPECT_EQ(brisel_load(c.image.data(), c.image.size()), -1);
    // Read before brisel_init, whose own failure replaces the text.
    EXPECT_STREQ(brisel_last_error(), "failed to load .tarn model");
    // Failing here shows that the refused load dropped the earlier model and did not fall back to
    // it.
    EXPECT_EQ(brisel_init("", "[]", ""), -1);
    EXPECT_STREQ(brisel_last_error(),
                 "no model loaded; pass a .tarn model to brisel_load or build with embedded "
                 "weights");
  }
}

}  // namespace
}  // namespace brisel
