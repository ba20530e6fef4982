// Reading and writing the residual streams of one position: the stream input, the dynamic
// read, write and remix weights, and the weighted sums over the streams (a dedicated form for
// four streams, a general one for any count up to eight).

#include "inference/residual_streams.h"

#include <algorithm>
#include <cmath>

#include "model/model.h"
#include "runtime/kernel_table.h"
#include "runtime/quant_kernels.h"
#include "runtime/thread_scratch.h"
#include "runtime/vector_kernels.h"

namespace brisel {

// Four-stream sums and the int8 sum, compiled for their instruction sets.
namespace avx2 {
void stream_read4(const float* pre, const float* streams, uint32_t d, float* out);
void stream_write4(const float* post, const float* mix, uint32_t d, const float* update,
                   float* streams, float* observer);
int32_t stream_input_sum(const int8_t* values, uint32_t n);
}  // namespace avx2
namespace avx512 {
void stream_read4(const float* pre, const float* streams, uint32_t d, float* out);
void stream_write4(const float* post, const float* mix, uint32_t d, const float* update,
                   float* streams, float* observer);
int32_t stream_input_sum(const int8_t* values, uint32_t n);
}  // namespace avx512

namespace {

// The read favours its stream with +4 and holds the others back with -4; the write leaves
// the favoured stream's gate centred (2 sigmoid(0) = 1) and holds the others back with -4.
constexpr float kReadFavoured = 4.0f;
constexpr float kReadOther = -4.0f;
constexpr float kWriteOther = -4.0f;

// Elements per block of the general write: the old values of a block are copied aside so that
// the streams can be overwritten in place.
constexpr uint32_t kWriteBlock = 64;

struct StreamScratch {
  AlignedBytes normed;  // float [S * d_model], the normalised streams before quantisation
};

StreamScratch& stream_scratch() { return thread_scratch<StreamScratch>(); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

bool valid_streams(uint32_t s) { return s >= 1 && s <= kMaxStreams; }

bool dedicated(const StreamLayer& w, StreamForm form) {
  return form == StreamForm::Automatic && w.streams == 4;
}

// out[r] for the `rows` rows of `m` (S * d_model columns each) with the stream input.
void project(const Int8Rows& m, uint32_t rows, uint32_t width, const StreamInput& input,
             float* out) {
  int8_projection(m.values, m.row_scale, rows, width, input.values, input.scale, input.sum, out);
}

// layer_input[i] = pre[0] s0[i] + pre[1] s1[i] + ..., summed in stream order.
void read_sum_general(const float* pre, const float* streams, uint32_t s_count, uint32_t d,
                      float* out) {
  for (uint32_t i = 0; i < d; ++i) out[i] = pre[0] * streams[i];
  for (uint32_t s = 1; s < s_count; ++s) {
    const float weight = pre[s];
    const float* stream = streams + uint64_t{s} * d;
    for (uint32_t i = 0; i < d; ++i) out[i] += weight * stream[i];
  }
}

void read4_portable(const float* pre, const float* streams, uint32_t d, float* __restrict out) {
  const float* __restrict s0 = streams;
  const float* __restrict s1 = s0 + d;
  const float* __restrict s2 = s1 + d;
  const float* __restrict s3 = s2 + d;
  const float p0 = pre[0], p1 = pre[1], p2 = pre[2], p3 = pre[3];
  for (uint32_t i = 0; i < d; ++i) out[i] = p0 * s0[i] + p1 * s1[i] + p2 * s2[i] + p3 * s3[i];
}

// new[j][i] = post[j] F[i] + sum_k R[j][k] old[k][i], block by block so that the old values of
// a block are held aside while the streams are overwritten.
void write_general(const float* post, const float* mix, uint32_t s_count, uint32_t d,
                   const float* update, float* streams, float* observer) {
  float old[kMaxStreams][kWriteBlock];
  const float inverse = 1.0f / static_cast<float>(s_count);
  for (uint32_t base = 0; base < d; base += kWriteBlock) {
    const uint32_t n = std::min(kWriteBlock, d - base);
    for (uint32_t k = 0; k < s_count; ++k) {
      std::copy_n(streams + uint64_t{k} * d + base, n, old[k]);
    }
    for (uint32_t j = 0; j < s_count; ++j) {
      float* out = streams + uint64_t{j} * d + base;
      const float gate = post[j];
      for (uint32_t i = 0; i < n; ++i) out[i] = gate * update[base + i];
      for (uint32_t k = 0; k < s_count; ++k) {
        const float r = mix[j * s_count + k];
        for (uint32_t i = 0; i < n; ++i) out[i] += r * old[k][i];
      }
    }
    if (observer == nullptr) continue;
    float* row = observer + base;
    std::copy_n(streams + base, n, row);
    for (uint32_t j = 1; j < s_count; ++j) {
      const float* stream = streams + uint64_t{j} * d + base;
      for (uint32_t i = 0; i < n; ++i) row[i] += stream[i];
    }
    for (uint32_t i = 0; i < n; ++i) row[i] *= inverse;
  }
}

// Four streams: every element's four old values stay in registers while its four new values
// are written, so the update runs in place in one pass.
template <bool kObserve>
void write4_pass(const float* post, const float* mix, uint32_t d, const float* __restrict update,
                 float* streams, float* __restrict observer) {
  float* __restrict s0 = streams;
  float* __restrict s1 = s0 + d;
  float* __restrict s2 = s1 + d;
  float* __restrict s3 = s2 + d;
  const float g0 = post[0], g1 = post[1], g2 = post[2], g3 = post[3];
  float r[16];
  std::copy_n(mix, 16, r);
  for (uint32_t i = 0; i < d; ++i) {
    const float f = update[i];
    const float o0 = s0[i], o1 = s1[i], o2 = s2[i], o3 = s3[i];
    const float n0 = g0 * f + r[0] * o0 + r[1] * o1 + r[2] * o2 + r[3] * o3;
    const float n1 = g1 * f + r[4] * o0 + r[5] * o1 + r[6] * o2 + r[7] * o3;
    const float n2 = g2 * f + r[8] * o0 + r[9] * o1 + r[10] * o2 + r[11] * o3;
    const float n3 = g3 * f + r[12] * o0 + r[13] * o1 + r[14] * o2 + r[15] * o3;
    s0[i] = n0;
    s1[i] = n1;
    s2[i] = n2;
    s3[i] = n3;
    if constexpr (kObserve) observer[i] = (n0 + n1 + n2 + n3) * 0.25f;
  }
}

// The linear form starts from exp(M - row max) in double precision, so a column whose
// logits all lie more than about 745 below their rows' maxima starts as zeros and normalises
// to 0/0. The log form has no such limit; for finite logits that the linear form cannot carry
// the log form's result is taken instead, so that both forms keep giving the same matrix.
void sinkhorn4_or_log(float* mix) {
  float logits[16];
  std::copy_n(mix, 16, logits);
  kernels().vector.sinkhorn4(mix, kSinkhornIterations);
  bool finite_in = true, finite_out = true;
  for (int i = 0; i < 16; ++i) {
    finite_in = finite_in && std::isfinite(logits[i]);
    finite_out = finite_out && std::isfinite(mix[i]);
  }
  if (finite_in && !finite_out) {
    std::copy_n(logits, 16, mix);
    kernels().vector.sinkhorn(mix, 4, kSinkhornIterations);
  }
}

void read4(const float* pre, const float* streams, uint32_t d, float* out) {
  const CpuFeatures& f = kernels().features;
  if (f.vector512) {
    avx512::stream_read4(pre, streams, d, out);
  } else if (f.vector256) {
    avx2::stream_read4(pre, streams, d, out);
  } else {
    read4_portable(pre, streams, d, out);
  }
}

void write4(const float* post, const float* mix, uint32_t d, const float* update, float* streams,
            float* observer) {
  const CpuFeatures& f = kernels().features;
  if (f.vector512) {
    avx512::stream_write4(post, mix, d, update, streams, observer);
  } else if (f.vector256) {
    avx2::stream_write4(post, mix, d, update, streams, observer);
  } else if (observer != nullptr) {
    write4_pass<true>(post, mix, d, update, streams, observer);
  } else {
    write4_pass<false>(post, mix, d, update, streams, nullptr);
  }
}

int32_t int8_sum(const int8_t* values, uint32_t n) {
  const CpuFeatures& f = kernels().features;
  if (f.vector512) return avx512::stream_input_sum(values, n);
  if (f.vector256) return avx2::stream_input_sum(values, n);
  int32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += values[i];
  return total;
}

}  // namespace

StreamLayer stream_layer(const Model& model, uint32_t layer, uint32_t layer_position) {
  const StreamWeights& sw = model.streams();
  StreamLayer w;
  w.streams = sw.streams;
  w.d_model = model.config().d_model;
  if (!valid_streams(w.streams)) return w;  // refused at load; kept inert all the same
  w.favoured = layer_position % w.streams;
  w.alpha_pre = sw.alpha_pre_at(layer);
  w.alpha_post = sw.alpha_post_at(layer);
  w.alpha_res = sw.alpha_res_at(layer);
  for (uint32_t j = 0; j < w.streams; ++j) {
    w.bias_pre[j] = sw.bias_pre_at(layer, j);
    w.bias_post[j] = sw.bias_post_at(layer, j);
    for (uint32_t k = 0; k < w.streams; ++k) {
      w.bias_res[j * w.streams + k] = sw.bias_res_at(layer, j, k);
    }
  }
  w.pre = sw.pre(layer);
  w.post = sw.post(layer);
  w.res = sw.res(layer);
  return w;
}

void make_stream_input(const float* streams, uint32_t count, int8_t* values, float* scale,
                       int32_t* sum) {
  float* normed = reinterpret_cast<float*>(
      stream_scratch().normed.reserve(std::max<size_t>(size_t{count} * sizeof(float), 1)));
  rms_norm(streams, count, nullptr, normed);
  *scale = quantize_int8(normed, count, values);
  *sum = int8_sum(values, count);
}

void stream_read_weights(const StreamLayer& w, const StreamInput& input, float* pre) {
  const uint32_t s_count = w.streams;
  if (!valid_streams(s_count)) return;
  float p[kMaxStreams];
  project(w.pre, s_count, s_count * w.d_model, input, p);
  for (uint32_t s = 0; s < s_count; ++s) {
    const float c = s == w.favoured ? kReadFavoured : kReadOther;
    pre[s] = sigmoid(w.alpha_pre * p[s] + c + w.bias_pre[s]);
  }
}

void stream_write_weights(const StreamLayer& w, const StreamInput& input, float* post, float* mix,
                          StreamForm form) {
  const uint32_t s_count = w.streams;
  if (!valid_streams(s_count)) return;
  const uint32_t width = s_count * w.d_model;
  float q[kMaxStreams];
  float r[kMaxStreams * kMaxStreams];
  project(w.post, s_count, width, input, q);
  project(w.res, s_count * s_count, width, input, r);
  for (uint32_t j = 0; j < s_count; ++j) {
    const float d = j == w.favoured ? 0.0f : kWriteOther;
    post[j] = 2.0f * sigmoid(w.alpha_post * q[j] + d + w.bias_post[j]);
  }
  for (uint32_t i = 0; i < s_count * s_count; ++i) mix[i] = w.bias_res[i] + w.alpha_res * r[i];
  if (dedicated(w, form)) {
    sinkhorn4_or_log(mix);
  } else {
    kernels().vector.sinkhorn(mix, s_count, kSinkhornIterations);
  }
}

void read_streams(const StreamLayer& w, const float* streams, const StreamInput& input,
                  float* layer_input, StreamForm form) {
  if (!valid_streams(w.streams)) return;
  float pre[kMaxStreams];
  stream_read_weights(w, input, pre);
  if (dedicated(w, form)) {
    read4(pre, streams, w.d_model, layer_input);
  } else {
    read_sum_general(pre, streams, w.streams, w.d_model, layer_input);
  }
}

void write_streams(const StreamLayer& w, const StreamInput& input, const float* update,
                   float* streams, float* observer_row, StreamForm form) {
  if (!valid_streams(w.streams)) return;
  float post[kMaxStreams];
  float mix[kMaxStreams * kMaxStreams];
  stream_write_weights(w, input, post, mix, form);
  if (dedicated(w, form)) {
    write4(post, mix, w.d_model, update, streams, observer_row);
  } else {
    write_general(post, mix, w.streams, w.d_model, update, streams, observer_row);
  }
}

void read_streams(const Model& model, uint32_t layer, uint32_t layer_position, const float* streams,
                  const int8_t* input, float input_scale, int32_t input_sum, float* layer_input) {
  read_streams(stream_layer(model, layer, layer_position), streams,
               StreamInput{input, input_scale, input_sum}, layer_input);
}

void write_streams(const Model& model, uint32_t layer, uint32_t layer_position, const int8_t* input,
                   float input_scale, int32_t input_sum, const float* update, float* streams,
                   float* observer_row) {
  write_streams(stream_layer(model, layer, layer_position),
                StreamInput{input, input_scale, input_sum}, update, streams, observer_row);
}

}  // namespace brisel
