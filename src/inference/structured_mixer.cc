// The structured mixer of one position: gate scores and their softmax, the modulation, the
// lift, the three Kronecker maps with the permutations, scales and SiLU between them, and the
// crop. The maps are the kernel table's kron_map; the elementwise passes have 256- and 512-bit
// forms chosen from the processor's features, and portable forms here.

#include "inference/structured_mixer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "model/model.h"
#include "runtime/half.h"
#include "runtime/kernel_table.h"
#include "runtime/quant_kernels.h"
#include "runtime/thread_scratch.h"
#include "runtime/vector_kernels.h"

namespace brisel {

// Elementwise passes compiled for their instruction sets.
namespace avx2 {
void mixer_gate_scores(const float* x, const float* d_matrix, uint32_t d, float* s);
void mixer_activation(const float* weights, const float* directions, const float* act_scale,
                      const float* act_bias, const float* z, const int32_t* index, uint32_t h,
                      float* g);
void mixer_gather_scale(const float* z, const int32_t* index, const float* scale, uint32_t h,
                        float* out);
}  // namespace avx2
namespace avx512 {
void mixer_gate_scores(const float* x, const float* d_matrix, uint32_t d, float* s);
void mixer_gate_scores_bf16(const float* x, const uint16_t* columns, uint32_t d, uint16_t* rounded,
                            float* s);
void mixer_activation(const float* weights, const float* directions, const float* act_scale,
                      const float* act_bias, const float* z, const int32_t* index, uint32_t h,
                      float* g);
void mixer_gather_scale(const float* z, const int32_t* index, const float* scale, uint32_t h,
                        float* out);
}  // namespace avx512

namespace {

constexpr uint32_t kBf16Lanes = 16;
constexpr uint32_t kBf16Block = 2 * kBf16Lanes;  // values per dot-product step of all lanes

// Thread-local work vectors, grown to the largest shape seen and never shrunk.
struct MixerScratch {
  AlignedBytes storage;
  float* modulation = nullptr;  // [h]
  float* work = nullptr;        // [h]: lifted input, then g, then g2
  float* mapped = nullptr;      // [h]: z1, z2, z3
  void* rounded = nullptr;      // x rounded to bfloat16: d_model floats or bit patterns,
                                // zero-padded to a multiple of 32

  void reserve(uint32_t h, uint32_t d) {
    // Every vector starts on a 64-byte boundary.
    const size_t hv = (size_t{h} + 15) / 16 * 16;
    const size_t dv = (size_t{d} + kBf16Block - 1) / kBf16Block * kBf16Block;
    float* base = reinterpret_cast<float*>(storage.reserve((3 * hv + dv) * sizeof(float)));
    modulation = base;
    work = base + hv;
    mapped = base + 2 * hv;
    rounded = base + 3 * hv;
  }
};

MixerScratch& mixer_scratch(uint32_t h, uint32_t d) {
  MixerScratch& scratch = thread_scratch<MixerScratch>();
  scratch.reserve(h, d);
  return scratch;
}

bool use_bf16(const MixerWeights& w, GateForm form) {
  if (w.gate_scores_bf16 == nullptr) return false;
  if (form == GateForm::Automatic) return kernels().features.bf16_512;
  return form == GateForm::Bfloat16;
}

// s[e] = sum_i x[i] D[i][e], each score summed in order of i.
void gate_scores_float(const float* x, const float* d_matrix, uint32_t d, float* s) {
  float acc[kMixerGateCount] = {};
  for (uint32_t i = 0; i < d; ++i) {
    const float v = x[i];
    const float* row = d_matrix + uint64_t{i} * kMixerGateCount;
    for (uint32_t e = 0; e < kMixerGateCount; ++e) acc[e] += v * row[e];
  }
  std::copy_n(acc, kMixerGateCount, s);
}

// Values below the normal range read (or leave) as zero of the same sign.
float flush_tiny(float v) { return std::fabs(v) < FLT_MIN ? std::copysign(0.0f, v) : v; }

// The bfloat16 scores as defined in the header, one lane at a time; the 512-bit form gives
// the same bits.
void gate_scores_bf16(const float* x, const uint16_t* columns, uint32_t d, float* rounded,
                      float* s) {
  const uint32_t padded = (d + kBf16Block - 1) / kBf16Block * kBf16Block;
  for (uint32_t i = 0; i < padded; ++i) {
    rounded[i] = i < d ? flush_tiny(bfloat16_to_float(float_to_bfloat16(x[i]))) : 0.0f;
  }
  for (uint32_t e = 0; e < kMixerGateCount; ++e) {
    const uint16_t* column = columns + uint64_t{e} * d;
    float lane[kBf16Lanes] = {};
    for (uint32_t base = 0; base < padded; base += kBf16Block) {
      for (uint32_t k = 0; k < kBf16Lanes; ++k) {
        for (uint32_t i : {base + 2 * k + 1, base + 2 * k}) {
          const float b = i < d ? flush_tiny(bfloat16_to_float(column[i])) : 0.0f;
          lane[k] = flush_tiny(std::fma(rounded[i], b, lane[k]));
        }
      }
    }
    for (uint32_t width = kBf16Lanes / 2; width >= 1; width /= 2) {
      for (uint32_t k = 0; k < width; ++k) lane[k] += lane[k + width];
    }
    s[e] = lane[0];
  }
}

// m[j] = 1 + sum_e weights[e] U[e][j], the terms added in order of e.
void modulation(const float* weights, const float* directions, uint32_t h, float* m) {
  for (uint32_t j = 0; j < h; ++j) m[j] = weights[0] * directions[j];
  for (uint32_t e = 1; e < kMixerGateCount; ++e) {
    const float we = weights[e];
    const float* row = directions + uint64_t{e} * h;
    for (uint32_t j = 0; j < h; ++j) m[j] += we * row[j];
  }
  for (uint32_t j = 0; j < h; ++j) m[j] = 1.0f + m[j];
}

// g[j] = SiLU(m[j] w_act[j] z1[pi1[j]] + b_act[j]) with SiLU(v) = v / (1 + exp(-v)).
void activation(const MixerWeights& w, const float* gates, const float* z1, float* m, float* g) {
  const CpuFeatures& f = kernels().features;
  if (f.vector512) {
    avx512::mixer_activation(gates, w.gate_directions, w.act_scale, w.act_bias, z1, w.index1,
                             w.width, g);
    return;
  }
  if (f.vector256) {
    avx2::mixer_activation(gates, w.gate_directions, w.act_scale, w.act_bias, z1, w.index1, w.width,
                           g);
    return;
  }
  modulation(gates, w.gate_directions, w.width, m);
  for (uint32_t j = 0; j < w.width; ++j) {
    const float v = m[j] * w.act_scale[j] * z1[w.index1[j]] + w.act_bias[j];
    g[j] = v / (1.0f + std::exp(-v));
  }
}

// out[j] = z[pi[j]] scale[j].
void gather_scale(const float* z, const int32_t* index, const float* scale, uint32_t h,
                  float* out) {
  const CpuFeatures& f = kernels().features;
  if (f.vector512) {
    avx512::mixer_gather_scale(z, index, scale, h, out);
  } else if (f.vector256) {
    avx2::mixer_gather_scale(z, index, scale, h, out);
  } else {
    for (uint32_t j = 0; j < h; ++j) out[j] = z[index[j]] * scale[j];
  }
}

}  // namespace

MixerWeights mixer_weights(const Model& model, uint32_t layer) {
  const LayerWeights& lw = model.layers()[layer];
  MixerWeights w;
  w.d_model = model.config().d_model;
  w.width = lw.mixer_width;
  w.a = lw.shape.a;
  w.b = lw.shape.b;
  w.input_scale = lw.mixer_vector(kMixerInputScale);
  w.act_scale = lw.mixer_vector(kMixerActScale);
  w.act_bias = lw.mixer_vector(kMixerActBias);
  w.mid_scale = lw.mixer_vector(kMixerMidScale);
  w.output_scale = lw.mixer_vector(kMixerOutputScale);
  for (uint32_t map = 0; map < 3; ++map) {
    w.factors[2 * map] = lw.kronecker_a(map);
    w.factors[2 * map + 1] = lw.kronecker_b(map);
  }
  w.gate_scores = lw.gate_scores.data();
  w.gate_scores_bf16 = lw.gate_scores_bf16.data();
  w.gate_directions = lw.gate_directions.data();
  w.index1 = model.mixer_index(0).data();
  w.index2 = model.mixer_index(1).data();
  return w;
}

void mixer_gate_scores(const MixerWeights& w, const float* x, float* scores, GateForm form) {
  const CpuFeatures& f = kernels().features;
  const uint32_t d = w.d_model;
  if (use_bf16(w, form)) {
    MixerScratch& scratch = mixer_scratch(w.width, d);
    if (f.bf16_512) {
      avx512::mixer_gate_scores_bf16(x, w.gate_scores_bf16, d,
                                     static_cast<uint16_t*>(scratch.rounded), scores);
    } else {
      gate_scores_bf16(x, w.gate_scores_bf16, d, static_cast<float*>(scratch.rounded), scores);
    }
  } else if (f.vector512) {
    avx512::mixer_gate_scores(x, w.gate_scores, d, scores);
  } else if (f.vector256) {
    avx2::mixer_gate_scores(x, w.gate_scores, d, scores);
  } else {
    gate_scores_float(x, w.gate_scores, d, scores);
  }
}

void mixer_gate_weights(const MixerWeights& w, const float* x, float* weights, GateForm form) {
  mixer_gate_scores(w, x, weights, form);
  softmax(weights, kMixerGateCount);
}

void mix(const MixerWeights& w, const float* x, float* y, GateForm form) {
  const uint32_t h = w.width;
  const uint32_t d = w.d_model;
  if (d > h || uint64_t{w.a} * w.b != h) {  // refused at load; a defined result all the same
    std::fill(y, y + d, 0.0f);
    return;
  }
  float gates[kMixerGateCount];
  mixer_gate_weights(w, x, gates, form);

  MixerScratch& scratch = mixer_scratch(h, d);
  float* u = scratch.work;
  float* z = scratch.mapped;
  const auto kron_map = kernels().vector.kron_map;
  for (uint32_t i = 0; i < d; ++i) u[i] = x[i] * w.input_scale[i];
  std::fill(u + d, u + h, 0.0f);
  kron_map(u, w.factors[0], w.factors[1], w.a, w.b, z);
  activation(w, gates, z, scratch.modulation, u);
  kron_map(u, w.factors[2], w.factors[3], w.a, w.b, z);
  gather_scale(z, w.index2, w.mid_scale, h, u);
  kron_map(u, w.factors[4], w.factors[5], w.a, w.b, z);
  for (uint32_t i = 0; i < d; ++i) y[i] = z[i] * w.output_scale[i];
}

void mix(const Model& model, uint32_t layer, const float* x, float* y) {
  mix(mixer_weights(model, layer), x, y);
}

}  // namespace brisel
