#pragma once
// Deterministic random numbers for synthetic weights. Everything is built on splitmix64 and
// Box-Muller written here, so a seed gives the same values with every standard library.

#include <cstdint>
#include <vector>

namespace brisel {

// splitmix64's output function: a bijective 64-bit mixer.
uint64_t mix64(uint64_t x);

// A seed for sub-stream `index` of `seed` (tensors, rows, heads).
uint64_t derive_seed(uint64_t seed, uint64_t index);

// Sequential generator (splitmix64).
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, 1) with 53 random bits.
  double uniform();
  // Uniform integer in [0, bound), bound > 0, without modulo bias.
  uint64_t below(uint64_t bound);
  // One standard normal value (Box-Muller, the cosine branch).
  double gaussian();

 private:
  uint64_t state_;
};

// Element `index` of an endless stream of standard normal values for `seed`. Element i depends
// only on (seed, i), so any range can be filled in any order or split over threads.
double gaussian_at(uint64_t seed, uint64_t index);

// Element `index` of an endless stream of values uniform in [0, 1) for `seed`.
double uniform_at(uint64_t seed, uint64_t index);

// out[k] = mean + stddev * gaussian_at(seed, first + k) for k < count.
void fill_gaussian(uint64_t seed, uint64_t first, uint64_t count, double mean, double stddev,
                   float* out);

// A uniformly random permutation of 0 .. n-1 (Fisher-Yates).
std::vector<uint32_t> random_permutation(uint32_t n, uint64_t seed);

// A random n x n orthogonal matrix, row-major: Gram-Schmidt over the rows of a Gaussian
// matrix, in double precision. Costs n^3 multiply-adds.
std::vector<float> random_orthogonal(uint32_t n, uint64_t seed);

}  // namespace brisel
