#pragma once
// The kernel variants in use, chosen once when the library is loaded from the processor's
// features. Shape-dependent choices (block sizes, thresholds) are made by the portable front
// ends, which then call an entry of this table.

#include "runtime/cpu_features.h"
#include "runtime/quant_kernel_table.h"
#include "runtime/vector_kernel_table.h"

namespace brisel {

struct KernelTable {
  CpuFeatures features;  // what the entries were chosen for
  VectorKernelTable vector;
  QuantKernelTable quant;
};

// The variants for a feature set; entries fall back to the portable reference where no
// variant exists for it.
KernelTable select_kernels(const CpuFeatures& features);

// The table in use.
const KernelTable& kernels();

// Test and benchmark interface: while alive, kernels() is the table of `features` limited to
// what this processor has. Not for concurrent use with running kernels.
class ScopedKernelLevel {
 public:
  explicit ScopedKernelLevel(const CpuFeatures& features);
  ~ScopedKernelLevel();
  ScopedKernelLevel(const ScopedKernelLevel&) = delete;
  ScopedKernelLevel& operator=(const ScopedKernelLevel&) = delete;

  // False when the machine lacks a requested feature (the table then has fewer features).
  bool available() const { return available_; }

 private:
  KernelTable saved_;
  bool available_ = false;
};

}  // namespace brisel
