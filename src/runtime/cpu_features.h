#pragma once
// Vector features of the processor, read once with CPUID and XGETBV. Each flag implies the
// ones before it: byte-dot-512 and bf16-512 need vector-512, which needs vector-256.

#include <cstdint>

namespace brisel {

struct CpuFeatures {
  bool vector256 = false;    // AVX2 (with FMA and F16C) and OS-saved YMM state
  bool vector512 = false;    // AVX-512 F, BW, DQ and VL with OS-saved opmask and ZMM state
  bool byte_dot512 = false;  // AVX-512 VNNI and VBMI
  bool bf16_512 = false;     // AVX-512 BF16
};

// The raw answers the detection reads, so the decision can be tested without the machine.
struct CpuidWords {
  uint32_t max_leaf = 0;
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ebx = 0;
  uint32_t leaf7_ecx = 0;
  uint32_t leaf7_1_eax = 0;
  uint64_t xcr0 = 0;  // valid only when OSXSAVE (leaf 1 ECX bit 27) is set
};

CpuFeatures features_from_cpuid(const CpuidWords& words);
CpuidWords read_cpuid();
// The features of this processor, detected on first use and never changed.
const CpuFeatures& cpu_features();

// The named levels from none to the full set, for tests and benchmarks that run every level
// the machine has: "scalar", "avx2", "avx512", "avx512-vnni" (byte-dot), "avx512-bf16" (all).
constexpr int kFeatureLevels = 5;
CpuFeatures feature_level(int level);
const char* feature_level_name(int level);
// True when every flag of `wanted` is present in `have`.
bool features_cover(const CpuFeatures& have, const CpuFeatures& wanted);

}  // namespace brisel
