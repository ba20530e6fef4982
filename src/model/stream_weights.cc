// Binding the stream tensors and requantising the dynamic stream projections to int8 rows.

#include "model/stream_weights.h"

#include <cmath>

#include "model/scale_cache.h"
#include "model/tarn_layout.h"
#include "model/weight_prep.h"

namespace brisel {
namespace {

// Reconstructs one row and stores it as int8 with its row scale.
void requantize_row(const TensorView& view, uint64_t row, const CodeTables& tables,
                    const float* scales, float* scratch, int8_t* out, float* row_scale) {
  // The scratch buffer must hold at least view.cols() floats; it is overwritten by each row.
  dequantize_row(view, row, tables, scales, scratch);
  const uint64_t cols = view.cols();
  float m = 0.0f;
  for (uint64_t i = 0; i < cols; ++i) m = std::fmax(m, std::fabs(scratch[i]));
  // The largest magnitude lands on 127: a row peaking at 2.54 gets scale 0.02, so -1.0 is stored
  // as -50. An all-zero row takes 1 so that nothing is divided by 0.
  const float scale = m > 0.0f ? m / 127.0f : 1.0f;
  for (uint64_t i = 0; i < cols; ++i) out[i] = round_to_int8(scratch[i], scale);
  *row_scale = scale;
}

}  // namespace

Int8Rows StreamWeights::block(uint32_t layer, uint32_t first, uint32_t count) const {
  // With 4 streams a layer has 2 * 4 + 16 = 24 rows, so the write rows of layer 2 start at 2 * 24
  // + 4 = 52 and its remix rows at 56. The product is widened to 64 bits before it is formed.
  const uint64_t row = uint64_t{layer} * rows_per_layer() + first;
  Int8Rows r;
  r.values = rows.data() + row * cols;
  r.row_scale = row_scale.data() + row;
  r.rows = count;
  r.cols = cols;
  return r;
}

float StreamWeights::alpha_pre_at(uint32_t layer) const { return half_value(*alpha_pre, layer); }
float StreamWeights::alpha_post_at(uint32_t layer) const { return half_value(*alpha_post, layer); }
float StreamWeights::alpha_res_at(uint32_t layer) const { return half_value(*alpha_res, layer); }
float StreamWeights::bias_pre_at(uint32_t layer, uint32_t s) const {
  return half_value(*bias_pre, uint64_t{layer} * streams + s);
}
float StreamWeights::bias_post_at(uint32_t layer, uint32_t s) const {
  return half_value(*bias_post, uint64_t{layer} * streams + s);
}
float StreamWeights::bias_res_at(uint32_t layer, uint32_t j, uint32_t k) const {
  // Row-major over [layer][j][k]: with 4 streams, layer 2, j 1, k 3 reads element (2 * 4 + 1) * 4
  // + 3 = 39.
  return half_value(*bias_res, (uint64_t{layer} * streams + j) * streams + k);
}

StreamWeights prepare_stream_weights(const ModelConfig& config,
                                     const std::vector<TensorView>& views, const CodeTables& tables,
                                     ScaleCache& scales) {
  // The stream tensors follow the last layer: three scalar tables, two weight tables, the
  // mixing table and the three projections.
  const uint64_t base = uint64_t{config.n_layers} * tensors_per_layer(config) + 1;
  StreamWeights w;
  w.streams = config.n_streams;
  w.layers = config.n_layers;
  w.cols = static_cast<uint32_t>(views[base + 6].cols());  // S * d_model, checked by the layout
  // The six scalar and bias tables are not copied; the pointers refer to elements of `views`,
  // which must stay in place while the weights are used.
  w.alpha_pre = &views[base];
  w.alpha_post = &views[base + 1];
  w.alpha_res = &views[base + 2];
  w.bias_pre = &views[base + 3];
  w.bias_post = &views[base + 4];
  w.bias_res = &views[base + 5];
  w.projection_pre_index = base + 6;
  w.projection_post_index = base + 7;
  w.projection_res_index = base + 8;

  // rows_per_layer() is computed from w.streams, so that field has to be set before this line.
  const uint64_t total_rows = uint64_t{w.layers} * w.rows_per_layer();
  w.rows.resize(checked_count(total_rows * w.cols, 1));
  w.row_scale.resize(checked_count(total_rows, sizeof(float)));
  std::vector<float> scratch(w.cols);
  const uint64_t sources[3] = {w.projection_pre_index, w.projection_post_index,
                               w.projection_res_index};
  const uint64_t per_layer[3] = {w.streams, w.streams, uint64_t{w.streams} * w.streams};
  // Runs on across projections and layers without a reset, which gives the per-layer blocks that
  // block() expects. The sources are instead laid out one projection at a time: with 4 streams,
  // layer 1 takes rows 4 to 7 of the first two projections into output rows 24 to 27 and 28 to 31,
  // then rows 16 to 31 of the third into 32 to 47.
  uint64_t out_row = 0;
  for (uint32_t layer = 0; layer < w.layers; ++layer) {
    for (int p = 0; p < 3; ++p) {
      const TensorView& view = views[sources[p]];
      // The converted scales stay in the cache, so the later layers get the same pointer without a
      // new conversion.
      const float* source_scales = scales.scales_for(sources[p]);
      for (uint64_t r = 0; r < per_layer[p]; ++r, ++out_row) {
        requantize_row(view, layer * per_layer[p] + r, tables, source_scales, scratch.data(),
                       w.rows.data() + out_row * w.cols, w.row_scale.data() + out_row);
      }
    }
  }
  return w;
}

}  // namespace brisel
