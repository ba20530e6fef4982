// Selection of the kernel table.

#include "runtime/kernel_table.h"

namespace brisel {
namespace {

// Chosen while the library is loaded, before any model exists.
KernelTable active_table = select_kernels(cpu_features());

// Each 512-bit flag also needs the levels below it, so a request for byte_dot512 without vector512
// loses both.
CpuFeatures intersect(const CpuFeatures& a, const CpuFeatures& b) {
  CpuFeatures f;
  f.vector256 = a.vector256 && b.vector256;
  f.vector512 = f.vector256 && a.vector512 && b.vector512;
  f.byte_dot512 = f.vector512 && a.byte_dot512 && b.byte_dot512;
  f.bf16_512 = f.vector512 && a.bf16_512 && b.bf16_512;
  return f;
}

}  // namespace

KernelTable select_kernels(const CpuFeatures& features) {
  KernelTable table;
  table.features = features;
  table.vector = select_vector_kernels(features);
  table.quant = select_quant_kernels(features);
  return table;
}

const KernelTable& kernels() { return active_table; }

// The current table is saved before it is replaced, so nested scopes must end in reverse order.
// Availability is judged on the full request, while the table installed is limited to what the
// processor has.
ScopedKernelLevel::ScopedKernelLevel(const CpuFeatures& features)
    : saved_(active_table), available_(features_cover(cpu_features(), features)) {
  active_table = select_kernels(intersect(features, cpu_features()));
}

ScopedKernelLevel::~ScopedKernelLevel() { active_table = saved_; }

}  // namespace brisel
