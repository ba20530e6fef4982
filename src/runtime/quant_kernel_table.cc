// Choice of the quantised-product variants.

#include "runtime/quant_kernel_table.h"

namespace brisel {

QuantKernelTable select_quant_kernels(const CpuFeatures& /*features*/) { return {}; }

}  // namespace brisel
