/*
 * Runs token ids through the model on a throwaway cache and turns a probe head's state into an
 * embedding, a score probability or three class probabilities. A side-run readout picks its head,
 * binds a ProbeState to a local token vector, lets side_run fill that vector and feed the state,
 * and only then reads the outputs. A missing head, empty ids or a refused run yields an empty
 * result or -1.
 */
#include "probes/embedding.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "inference/forward.h"
#include "inference/kv_cache.h"
#include "model/model.h"
#include "probes/probe_state.h"
#include "runtime/half.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

// Keeps the same preference order as embedding_dimension, so the announced size belongs to the
// head that embed_tokens reads. Null when the model has neither.
const ProbeHeadWeights* readout_head(const Model& model) {
  const ProbeHeadWeights* head = model.probe_head(HeadCode::Embedding);
  return head != nullptr ? head : model.probe_head(HeadCode::Score);
}

// Runs `ids` from position 0 on a cache of their own with `state` as the only observer; the
// side run pins nothing, so a text longer than a sliding window wraps that ring.
bool side_run(Model& model, Forward& forward, std::span<const int32_t> ids, ProbeState& state,
              std::vector<int32_t>& tokens) {
  KvCache cache = make_cache(model);
  const int32_t limit = static_cast<int32_t>(std::min<size_t>(ids.size(), INT32_MAX));
  // A failed setup throws, whereas a run that observe_tokens refuses returns false, which callers
  // turn into their empty result.
  if (!cache.setup(limit, 0)) throw std::bad_alloc();
  // The state reads ids through `tokens`, which must outlive the run and match its positions.
  tokens.assign(ids.begin(), ids.end());
  return forward.observe_tokens(cache, ids, state);
}

}  // namespace

int64_t embedding_dimension(const Model& model) {
  if (const ProbeHeadWeights* head = model.probe_head(HeadCode::Embedding)) {
    return head->layout.outputs;
  }
  if (const ProbeHeadWeights* head = model.probe_head(HeadCode::Score)) {
    return int64_t{head->layout.queries} * model.config().d_model;
  }
  return 0;
}

std::vector<float> embed_tokens(Model& model, Forward& forward, std::span<const int32_t> ids) {
  const ProbeHeadWeights* head = readout_head(model);
  if (head == nullptr || ids.empty()) return {};
  std::vector<int32_t> tokens;
  // The state keeps only the pointer, so binding it to a still empty vector works: side_run fills
  // it before any rows arrive.
  ProbeState state(model, *head, &tokens);
  if (!side_run(model, forward, ids, state, tokens)) return {};
  std::vector<float> v =
      head->layout.code == HeadCode::Embedding ? state.head_output() : state.pooled_queries();
  float squares = 0.0f;
  for (float x : v) squares += x * x;
  // The small term keeps the divisor above zero, so an all-zero vector stays zero instead of
  // becoming NaN.
  const float scale = 1.0f / std::sqrt(squares + 1e-12f);
  for (float& x : v) x *= scale;
  return v;
}

std::vector<int32_t> embedding_ids(const Model& model, std::string_view text, int32_t cap) {
  const Tokenizer& tokenizer = model.tokenizer();
  std::vector<int32_t> ids{tokenizer.bos_id()};
  const size_t kept = static_cast<size_t>(std::max(cap, 0));
  const std::vector<int32_t> encoded = tokenizer.encode(tokenizer.covering_head(text, kept), true);
  ids.insert(ids.end(), encoded.begin(), encoded.end());
  // The leading id counts towards the cap: with cap 4 and ten encoded ids, that id and three
  // others remain. A cap of zero or less leaves nothing, which embed_tokens answers with an empty
  // vector.
  ids.resize(std::min(ids.size(), kept));
  return ids;
}

std::vector<float> embed_text(Model& model, Forward& forward, std::string_view text, int32_t cap) {
  return embed_tokens(model, forward, embedding_ids(model, text, cap));
}

float score_probability(Model& model, Forward& forward, std::span<const int32_t> ids) {
  const ProbeHeadWeights* head = model.probe_head(HeadCode::Score);
  if (head == nullptr || ids.empty()) return -1.0f;
  std::vector<int32_t> tokens;
  ProbeState state(model, *head, &tokens);
  if (!side_run(model, forward, ids, state, tokens)) return -1.0f;
  const float x = state.head_output()[0];
  // Logistic function: an output of 0 gives 0.5. Probabilities are never negative, so -1 stays
  // unambiguous.
  return 1.0f / (1.0f + std::exp(-x));
}

std::optional<std::array<float, 3>> three_way_side_run(Model& model, Forward& forward,
                                                       std::span<const int32_t> ids) {
  const ProbeHeadWeights* head = model.probe_head(HeadCode::ThreeWay);
  if (head == nullptr || ids.empty()) return std::nullopt;
  std::vector<int32_t> tokens;
  ProbeState state(model, *head, &tokens);
  if (!side_run(model, forward, ids, state, tokens)) return std::nullopt;
  return three_way_probabilities(state);
}

std::array<float, 3> three_way_probabilities(const ProbeState& state) {
  const std::vector<float> o = state.head_output();
  std::array<float, 3> p{};
  if (o.size() < 3) return p;
  // Subtracting the largest output keeps finite exponents at or below zero, so exp cannot
  // overflow: 1000, 1000, 0 gives 0.5, 0.5, 0.
  const float largest = std::max({o[0], o[1], o[2]});
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i) sum += p[i] = std::exp(o[i] - largest);
  if (sum > 0.0f) {
    for (float& x : p) x /= sum;
  }
  return p;
}

std::optional<std::array<float, 3>> three_way_thresholds(const Model& model) {
  const ProbeHeadWeights* head = model.probe_head(HeadCode::ThreeWay);
  if (head == nullptr) return std::nullopt;
  std::array<float, 3> t{};
  const uint8_t* p = head->slots[6]->data;
  // Assembled low byte first, independent of host byte order and alignment: bytes 00 3C form
  // 0x3C00, which is 1.0.
  for (int i = 0; i < 3; ++i)
    t[i] = half_to_float(static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
  return t;
}

}  // namespace brisel
