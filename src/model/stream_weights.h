#pragma once
// The weights that read and write the parallel residual streams: per-layer scalars and
// static biases read in place as binary16, and the three dynamic projections requantised
// from their code form to int8 rows with one float32 scale per row.

#include <cstdint>
#include <vector>

#include "model/tarn_container.h"
#include "runtime/quant_types.h"

namespace brisel {

class ScaleCache;

// Rows of an int8 matrix: value = values[r][c] * row_scale[r]. Points into memory that the
// model owns.
struct Int8Rows {
  const int8_t* values = nullptr;    // [rows][cols]
  const float* row_scale = nullptr;  // [rows]
  uint32_t rows = 0;
  uint32_t cols = 0;
};

struct StreamWeights {
  uint32_t streams = 0;  // S
  uint32_t layers = 0;
  uint32_t cols = 0;                       // S * d_model
  const TensorView* alpha_pre = nullptr;   // half [L]
  const TensorView* alpha_post = nullptr;  // half [L]
  const TensorView* alpha_res = nullptr;   // half [L]
  const TensorView* bias_pre = nullptr;    // half [L, S]
  const TensorView* bias_post = nullptr;   // half [L, S]
  const TensorView* bias_res = nullptr;    // half [L, S, S]
  // Table indices of the quantised sources of the requantised rows.
  uint64_t projection_pre_index = 0;   // quant [S * L, S * d_model]
  uint64_t projection_post_index = 0;  // quant [S * L, S * d_model]
  uint64_t projection_res_index = 0;   // quant [S * L * S, S * d_model]
  // Per layer one block of rows: its S read rows, its S write rows, then its S * S remix rows
  // (entry j * S + k), so the three products of a layer walk one contiguous block.
  // [layers][2S + S*S][cols] and [layers][2S + S*S].
  std::vector<int8_t> rows;
  std::vector<float> row_scale;

  uint64_t rows_per_layer() const { return 2 * uint64_t{streams} + uint64_t{streams} * streams; }
  Int8Rows pre(uint32_t layer) const { return block(layer, 0, streams); }
  Int8Rows post(uint32_t layer) const { return block(layer, streams, streams); }
  Int8Rows res(uint32_t layer) const { return block(layer, 2 * streams, streams * streams); }

  float alpha_pre_at(uint32_t layer) const;
  float alpha_post_at(uint32_t layer) const;
  float alpha_res_at(uint32_t layer) const;
  float bias_pre_at(uint32_t layer, uint32_t s) const;
  float bias_post_at(uint32_t layer, uint32_t s) const;
  float bias_res_at(uint32_t layer, uint32_t j, uint32_t k) const;

 private:
  Int8Rows block(uint32_t layer, uint32_t first, uint32_t count) const;
};

// Binds the stream tensors of a table that passed check_layout and requantises the three
// projections: each row is reconstructed in float32, row_scale = (largest magnitude) / 127
// (1 when all are 0), and each value becomes round_to_int8(value, row_scale).
StreamWeights prepare_stream_weights(const ModelConfig& config,
                                     const std::vector<TensorView>& views, const CodeTables& tables,
                                     ScaleCache& scales);

}  // namespace brisel
