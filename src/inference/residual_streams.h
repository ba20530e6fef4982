#pragma once
// The S parallel residual streams of a position: the shared 8-bit stream input of a layer, the
// read that mixes the streams into the layer input, and the write that adds the layer's gated
// update to every stream and remixes the old streams through a Sinkhorn-normalised matrix. All
// of it runs on the calling thread (inside the forward pass's per-position jobs) and allocates
// nothing once the thread's scratch has grown to the model's shape.

#include <cstdint>

#include "model/stream_weights.h"

namespace brisel {

class Model;

inline constexpr uint32_t kMaxStreams = 8;
inline constexpr uint32_t kSinkhornIterations = 20;

// One position's stream input as the layer's projections read it: its S * d_model stream
// values normalised together (no gain) and quantised to one int8 row. Made when a layer starts
// and read again by that layer's write; `values` points into rows the caller owns.
struct StreamInput {
  const int8_t* values = nullptr;  // [S * d_model]
  float scale = 1.0f;
  int32_t sum = 0;  // sum of the int8 values
};

// The stream weights of one layer at one layer position, as plain values. The int8 rows point
// into memory the model owns (or a test's arrays); each row has S * d_model columns.
struct StreamLayer {
  uint32_t streams = 0;   // S, 1 .. kMaxStreams
  uint32_t d_model = 0;   // values per stream
  uint32_t favoured = 0;  // W = layer position mod S
  float alpha_pre = 0.0f;
  float alpha_post = 0.0f;
  float alpha_res = 0.0f;
  float bias_pre[kMaxStreams] = {};
  float bias_post[kMaxStreams] = {};
  float bias_res[kMaxStreams * kMaxStreams] = {};  // [S][S], row-major with stride S
  Int8Rows pre;                                    // S rows: dynamic read weights
  Int8Rows post;                                   // S rows: dynamic write weights
  Int8Rows res;                                    // S * S rows, entry j * S + k: dynamic remix
};

// Which code runs: Automatic takes the dedicated four-stream form when S = 4 (its own loops
// and the double-precision linear Sinkhorn) and the general form otherwise; General forces
// the form for any S (log-domain Sinkhorn). Both agree up to float rounding; where the linear
// Sinkhorn cannot represent finite logits (spreads beyond the double exponential's range) the
// four-stream form takes the log form's result.
enum class StreamForm { Automatic, General };

// Layer `layer` (below n_layers) read at layer position `layer_position` of layer_order.
StreamLayer stream_layer(const Model& model, uint32_t layer, uint32_t layer_position);

// rms_norm without gain over all `count` values of `streams` (S * d_model, stream-major),
// then quantize_int8 into `values` with its scale and the sum of the values. Zero streams
// give zero values with scale 1.
void make_stream_input(const float* streams, uint32_t count, int8_t* values, float* scale,
                       int32_t* sum);

// pre[s] = sigmoid(alpha_pre * p[s] + c_s + b_pre[s]) with p the read projection of `input`,
// c_s = +4 for the favoured stream and -4 for the others; S values.
void stream_read_weights(const StreamLayer& w, const StreamInput& input, float* pre);

// post[j] = 2 sigmoid(alpha_post * q[j] + d_j + b_post[j]) (d_j = 0 for the favoured stream,
// -4 otherwise) and the remix R = sinkhorn(b_res + alpha_res * r, S, 20), [S][S] row-major.
void stream_write_weights(const StreamLayer& w, const StreamInput& input, float* post, float* mix,
                          StreamForm form = StreamForm::Automatic);

// Start of a layer, with `input` made from `streams` ([S][d_model]) by make_stream_input:
// layer_input[i] = sum_s pre[s] * streams[s][i] (d_model values).
void read_streams(const StreamLayer& w, const float* streams, const StreamInput& input,
                  float* layer_input, StreamForm form = StreamForm::Automatic);

// End of a layer, with the `input` this layer read from and `update` its update F (d_model
// values): replaces every stream j in place by post[j] * F + sum_k R[j][k] * old stream k.
// When `observer_row` is not null it receives the mean of the new streams (sum in stream
// order, times 1/S). `update` and `observer_row` must not overlap `streams`.
void write_streams(const StreamLayer& w, const StreamInput& input, const float* update,
                   float* streams, float* observer_row, StreamForm form = StreamForm::Automatic);

// The same with the weights of the model's layer `layer` at `layer_position`; the stream
// input is passed as its values ([S * d_model]), scale and sum.
void read_streams(const Model& model, uint32_t layer, uint32_t layer_position, const float* streams,
                  const int8_t* input, float input_scale, int32_t input_sum, float* layer_input);
void write_streams(const Model& model, uint32_t layer, uint32_t layer_position, const int8_t* input,
                   float input_scale, int32_t input_sum, const float* update, float* streams,
                   float* observer_row);

}  // namespace brisel
