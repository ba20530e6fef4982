// CPUID and XGETBV reading and the feature decision.

#include "runtime/cpu_features.h"

// Windows compilers (MSVC, and mingw-w64 through its intrin.h) read CPUID with __cpuidex.
#if defined(_WIN32)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

namespace brisel {
namespace {

// EAX, EBX, ECX, EDX of CPUID `leaf`, `subleaf`. The Windows intrinsic fills signed ints in
// that order; GCC's macro names the registers.
void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t (&r)[4]) {
#if defined(_WIN32)
  int regs[4] = {};
  __cpuidex(regs, static_cast<int>(leaf), static_cast<int>(subleaf));
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint32_t>(regs[i]);
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  r[0] = a;
  r[1] = b;
  r[2] = c;
  r[3] = d;
#endif
}

uint64_t xgetbv0() {
#if defined(_MSC_VER)
  return _xgetbv(0);
#else
  // Written as an instruction so baseline code can hold it.
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
#endif
}

}  // namespace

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
  uint32_t r[4];
  cpuid(0, 0, r);
  w.max_leaf = r[0];
  if (w.max_leaf >= 1) {
    cpuid(1, 0, r);
    w.leaf1_ecx = r[2];
  }
  if (w.max_leaf >= 7) {
    cpuid(7, 0, r);
    w.leaf7_ebx = r[1];
    w.leaf7_ecx = r[2];
    cpuid(7, 1, r);
    w.leaf7_1_eax = r[0];
  }
  if ((w.leaf1_ecx >> 27) & 1u) w.xcr0 = xgetbv0();  // OSXSAVE: XGETBV may run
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
