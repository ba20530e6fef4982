#pragma once
// Entries of the kernel table for products with quantised matrices.

#include "runtime/cpu_features.h"

namespace brisel {

struct QuantKernelTable {};

QuantKernelTable select_quant_kernels(const CpuFeatures& features);

}  // namespace brisel
