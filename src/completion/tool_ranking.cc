// Ranking the declared tools against one input by embedding similarity.

#include "completion/tool_ranking.h"

#include <algorithm>
#include <cmath>

#include "conversation/conversation.h"
#include "model/model.h"
#include "probes/embedding.h"

namespace brisel {

// The query is embedded in full, cut to the tools' vector length and scaled to length one, so each
// score is a plain dot product with a tool's vector.
std::vector<int32_t> rank_tools(Model& model, Conversation& c, std::string_view input) {
  std::vector<float> query =
      embed_text(model, *c.forward, input, model.cache_capacity().cache_window);
  // The min keeps resize from padding a short query with zeros. Cutting changes the length of the
  // vector, so the scaling has to come after it.
  query.resize(std::min<size_t>(query.size(), c.tool_dimension));
  float squares = 0.0f;
  for (float x : query) squares += x * x;
  // The small term keeps the scale finite when the query is all zeros.
  const float scale = 1.0f / std::sqrt(squares + 1e-12f);
  for (float& x : query) x *= scale;
  std::vector<float> scores(c.tool_vectors.size(), 0.0f);
  for (size_t t = 0; t < scores.size(); ++t) {
    const std::vector<float>& v = c.tool_vectors[t];
    const size_t n = std::min(v.size(), query.size());
    for (size_t i = 0; i < n; ++i) scores[t] += v[i] * query[i];
  }
  std::vector<int32_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const float sa = scores[a], sb = scores[b];
    // NaN compares false with everything, which would break the ordering std::stable_sort needs.
    // Here two NaNs count as equal and any number goes before a NaN.
    if (std::isnan(sa) || std::isnan(sb)) return !std::isnan(sa) && std::isnan(sb);
    return sa > sb;
  });
  return order;
}

std::vector<int32_t> turn_selection(std::span<const int32_t> ranked) {
  std::vector<int32_t> selection(ranked.begin(),
                                 ranked.begin() + std::min(kToolsPerTurn, ranked.size()));
  std::sort(selection.begin(), selection.end());
  return selection;
}

}  // namespace brisel
