// CPUID and XGETBV reading and the feature decision.

#include "runtime/cpu_features.h"

#include <cpuid.h>

namespace brisel {

CpuFeatures features_from_cpuid(const CpuidWords& w) {
  CpuFeatures f;
  const bool avx = (w.leaf1_ecx >> 28) & 1u;
  const bool osxsave = (w.leaf1_ecx >> 27) & 1u;
  if (w.max_leaf == 0 || !avx || !osxsave) return f;
  const bool ymm_saved = (w.xcr0 & 0x6) == 0x6;
  // The 256-bit variants also use FMA and F16C, which every AVX2 processor sold has; a
  // processor without them runs the portable code rather than fault.
  const bool fma_f16c = ((w.leaf1_ecx >> 12) & 1u) && ((w.leaf1_ecx >> 29) & 1u);
  if (w.max_leaf < 7 || !ymm_saved || !fma_f16c || !((w.leaf7_ebx >> 5) & 1u)) return f;
  f.vector256 = true;
  const bool zmm_saved = (w.xcr0 & 0xE6) == 0xE6;
  // The 512-bit variants work on bytes and words and use masked 256-bit forms: they need
  // BW, DQ and VL besides F (all present together on every processor with byte products).
  const uint32_t avx512_fdq_bw_vl = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  if (!zmm_saved || (w.leaf7_ebx & avx512_fdq_bw_vl) != avx512_fdq_bw_vl) return f;
  f.vector512 = true;
  const bool vbmi = (w.leaf7_ecx >> 1) & 1u;
  const bool vnni = (w.leaf7_ecx >> 11) & 1u;
  f.byte_dot512 = vbmi && vnni;
  f.bf16_512 = (w.leaf7_1_eax >> 5) & 1u;
  return f;
}

CpuidWords read_cpuid() {
  CpuidWords w;
  unsigned a = 0, b = 0, c = 0, d = 0;
  w.max_leaf = __get_cpuid_max(0, nullptr);
  if (w.max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) w.leaf1_ecx = c;
  if (w.max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    w.leaf7_ebx = b;
    w.leaf7_ecx = c;
    __cpuid_count(7, 1, a, b, c, d);
    w.leaf7_1_eax = a;
  }
  if ((w.leaf1_ecx >> 27) & 1u) {
    // XGETBV with ECX = 0; written as an instruction so baseline code can hold it.
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    w.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
  }
  return w;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = features_from_cpuid(read_cpuid());
  return features;
}

CpuFeatures feature_level(int level) {
  CpuFeatures f;
  f.vector256 = level >= 1;
  f.vector512 = level >= 2;
  f.byte_dot512 = level >= 3;
  f.bf16_512 = level >= 4;
  return f;
}

const char* feature_level_name(int level) {
  static constexpr const char* kNames[kFeatureLevels] = {"scalar", "avx2", "avx512", "avx512-vnni",
                                                         "avx512-bf16"};
  return level >= 0 && level < kFeatureLevels ? kNames[level] : "?";
}

bool features_cover(const CpuFeatures& have, const CpuFeatures& wanted) {
  return (have.vector256 || !wanted.vector256) && (have.vector512 || !wanted.vector512) &&
         (have.byte_dot512 || !wanted.byte_dot512) && (have.bf16_512 || !wanted.bf16_512);
}

}  // namespace brisel
