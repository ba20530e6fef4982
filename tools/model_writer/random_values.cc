// splitmix64, counter-based Box-Muller normals, permutations and orthogonal matrices.

#include "model_writer/random_values.h"

#include <cmath>
#include <numbers>

namespace brisel {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr double kTwoPow53 = 9007199254740992.0;

// Box-Muller over two uniforms: u1 in (0, 1] keeps the logarithm finite.
void box_muller(uint64_t a, uint64_t b, double& c, double& s) {
  double u1 = static_cast<double>((a >> 11) + 1) / kTwoPow53;
  double u2 = static_cast<double>(b >> 11) / kTwoPow53;
  double r = std::sqrt(-2.0 * std::log(u1));
  double theta = 2.0 * std::numbers::pi * u2;
  c = r * std::cos(theta);
  s = r * std::sin(theta);
}

}  // namespace

uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t derive_seed(uint64_t seed, uint64_t index) {
  return mix64(seed ^ mix64(index * kGolden + 0x632BE59BD9B4E019ull));
}

uint64_t SplitMix64::next() {
  state_ += kGolden;
  return mix64(state_);
}

double SplitMix64::uniform() { return static_cast<double>(next() >> 11) / kTwoPow53; }

uint64_t SplitMix64::below(uint64_t bound) {
  // Values past the largest multiple of bound would favour small results; draw again.
  const uint64_t limit = -bound % bound;  // 2^64 mod bound
  for (;;) {
    uint64_t x = next();
    if (x >= limit) return x % bound;
  }
}

double SplitMix64::gaussian() {
  uint64_t a = next();
  uint64_t b = next();
  double c, s;
  box_muller(a, b, c, s);
  return c;
}

double gaussian_at(uint64_t seed, uint64_t index) {
  // Pair p of the stream uses splitmix64 outputs 2p+1 and 2p+2 of `seed`; the even element
  // takes the cosine, the odd one the sine.
  const uint64_t pair = index >> 1;
  double c, s;
  box_muller(mix64(seed + (2 * pair + 1) * kGolden), mix64(seed + (2 * pair + 2) * kGolden), c, s);
  return (index & 1) != 0 ? s : c;
}

double uniform_at(uint64_t seed, uint64_t index) {
  return static_cast<double>(mix64(seed + (index + 1) * kGolden) >> 11) / kTwoPow53;
}

void fill_gaussian(uint64_t seed, uint64_t first, uint64_t count, double mean, double stddev,
                   float* out) {
  uint64_t k = 0;
  if (count > 0 && (first & 1) != 0) {
    out[k++] = static_cast<float>(mean + stddev * gaussian_at(seed, first));
  }
  // From here first + k is even: both values of each pair are used.
  for (; k + 2 <= count; k += 2) {
    const uint64_t pair = (first + k) >> 1;
    double c, s;
    box_muller(mix64(seed + (2 * pair + 1) * kGolden), mix64(seed + (2 * pair + 2) * kGolden), c,
               s);
    out[k] = static_cast<float>(mean + stddev * c);
    out[k + 1] = static_cast<float>(mean + stddev * s);
  }
  if (k < count) out[k] = static_cast<float>(mean + stddev * gaussian_at(seed, first + k));
}

std::vector<uint32_t> random_permutation(uint32_t n, uint64_t seed) {
  std::vector<uint32_t> p(n);
  for (uint32_t i = 0; i < n; ++i) p[i] = i;
  SplitMix64 rng(seed);
  for (uint32_t i = n; i > 1; --i) {
    uint32_t j = static_cast<uint32_t>(rng.below(i));
    std::swap(p[i - 1], p[j]);
  }
  return p;
}

std::vector<float> random_orthogonal(uint32_t n, uint64_t seed) {
  const uint64_t count = uint64_t{n} * n;
  std::vector<double> m(count);
  for (uint64_t i = 0; i < count; ++i) m[i] = gaussian_at(seed, i);
  // Modified Gram-Schmidt. A Gaussian matrix is singular with probability zero; a row that
  // does come out degenerate becomes a unit vector, keeping the result finite though then only
  // near-orthogonal.
  for (uint32_t r = 0; r < n; ++r) {
    double* row = &m[uint64_t{r} * n];
    for (uint32_t q = 0; q < r; ++q) {
      const double* prev = &m[uint64_t{q} * n];
      double dot = 0.0;
      for (uint32_t k = 0; k < n; ++k) dot += row[k] * prev[k];
      for (uint32_t k = 0; k < n; ++k) row[k] -= dot * prev[k];
    }
    double norm = 0.0;
    for (uint32_t k = 0; k < n; ++k) norm += row[k] * row[k];
    norm = std::sqrt(norm);
    if (norm < 1e-9) {
      for (uint32_t k = 0; k < n; ++k) row[k] = k == r ? 1.0 : 0.0;
      norm = 1.0;
    }
    for (uint32_t k = 0; k < n; ++k) row[k] /= norm;
  }
  std::vector<float> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<float>(m[i]);
  return out;
}

}  // namespace brisel
