// Front end of the quantised products: shapes, work splitting over the pool, and the reuse of
// prepared rows between matrices that read them in different layouts.

#include "runtime/quant_kernels.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/kernel_table.h"
#include "runtime/quant_kernels_ref.h"
#include "runtime/thread_scratch.h"
#include "runtime/worker_pool.h"

namespace brisel {
namespace {

// Turns products with quantised matrices into jobs for the worker pool and calls the kernels
// chosen in the kernel table. Activations are first quantised into PreparedActivations, whose view
// the products then read; a single row is rearranged in caller-thread scratch if a matrix wants
// another phase order, and several rows are staged once before the job starts. Rows are handed out
// in units of a kernel's block size, and a fused job lays several matrices end to end so that one
// run over the pool serves them all. Inputs that fail the shape check give zero outputs instead of
// reaching a kernel.
constexpr uint32_t kPoolThresholdRows = 64;
// Sizes the fixed part arrays of the fused jobs. fused_projections cuts longer lists into chunks
// of this length, while fused_matmuls falls back to separate products.
constexpr uint32_t kMaxFused = 4;
// Units per pool job, so that a count always fits the pool's int32 unit index.
constexpr uint64_t kMaxJobUnits = uint64_t{1} << 30;

// Keeps each array packed into a shared buffer on a 64-byte boundary: 0 stays 0, 1 gives 64 and 65
// gives 128.
uint64_t round_up64(uint64_t bytes) { return (bytes + 63) / 64 * 64; }

// Caller-thread scratch: rows rearranged for another phase order (index by phases 1, 2, 4)
// and the staging of several-row products. Filled before a job; bodies only read them.
struct QuantScratch {
  // One slot per layout, so that matrices in a fused job that read different layouts do not
  // overwrite each other's copy.
  PreparedActivations relaid[3];
  AlignedBytes staging;
};

QuantScratch& quant_scratch() { return thread_scratch<QuantScratch>(); }

// Maps 1, 2 and 4 to slots 0, 1 and 2; any other count also lands in slot 2.
uint32_t phase_index(uint32_t phases) { return phases == 1 ? 0 : phases == 2 ? 1 : 2; }

// Fields that every kernel relies on for its reads: the packed size of the width, groups
// matching the columns, and enough prepared blocks.
bool usable(const QuantMatrix& m, const PreparedActivations& a) {
  // The width test also protects the later lookups in matvec_phases, which has six entries.
  if (m.code_width > 5 || m.bytes_per_group != ref::group_bytes(m.code_width)) return false;
  // Rounded up in 64 bits, so a column count near the 32-bit limit cannot wrap: 300 columns need 3
  // groups.
  const uint64_t groups = (uint64_t{m.cols} + kQuantGroup - 1) / kQuantGroup;
  // More prepared blocks than groups are accepted; fewer would let a kernel read past the row.
  if (m.groups != groups || a.rows() == 0 || a.blocks() < m.groups) return false;
  // A matrix without rows or groups may have null data, since there is nothing to read from it.
  return m.rows == 0 || m.groups == 0 || (m.codes != nullptr && m.scales != nullptr);
}

// Row 0 of `a` in the layout `phases`: `a` itself when it already has it, else a rearranged
// copy in `scratch` (a permutation of each block: integer values, scales and sums unchanged).
QuantActivations row_in_layout(const PreparedActivations& a, uint32_t phases,
                               PreparedActivations& scratch) {
  QuantActivations v = a.view();
  v.rows = 1;
  // No copy here: the result points into the storage of `a`, which must outlive its use.
  if (v.phases == phases) return v;
  scratch.reshape(1, a.blocks(), phases);
  for (uint32_t b = 0; b < a.blocks(); ++b) {
    const int8_t* from = a.values() + uint64_t{b} * kQuantGroup;
    int8_t* to = scratch.values() + uint64_t{b} * kQuantGroup;
    for (uint32_t k = 0; k < kQuantGroup; ++k) {
      // Both positions are computed from the natural index k. For k = 5, two phases give 2 + 64 =
      // 66 and four give 1 + 32 = 33, so that change of layout moves byte 66 to byte 33.
      to[ref::phase_position(k, phases)] = from[ref::phase_position(k, v.phases)];
    }
  }
  // Scales and sums belong to whole blocks, so reordering the values inside a block leaves them
  // valid.
  std::memcpy(scratch.scales(), a.scales(), sizeof(float) * a.blocks());
  std::memcpy(scratch.sums(), a.sums(), sizeof(int32_t) * a.blocks());
  QuantActivations r = scratch.view();
  r.rows = 1;
  return r;
}

// Runs `units` units of `body` over the pool in jobs of at most kMaxJobUnits; `first` in the
// item is the unit offset of the job.
template <class Job>
void run_units(WorkerPool& pool, uint64_t units, Job& job, WorkerPool::RangeBody body) {
  for (uint64_t first = 0; first < units; first += kMaxJobUnits) {
    // The one job object is reused, so parallel_for has to finish its bodies before it returns;
    // otherwise a running body would see the next offset. For 2^30 + 5 units the offsets are 0 and
    // 2^30, and the second job has 5 units.
    job.first = first;
    pool.parallel_for(static_cast<int32_t>(std::min(units - first, kMaxJobUnits)), &job, body);
  }
}

// `out` must already have its final shape: bodies write into it concurrently, each row to its own
// cells, and nothing may reallocate it meanwhile.
struct PrepareJob {
  const float* x;
  uint32_t len;
  uint32_t blocks;
  decltype(QuantKernelTable::prepare_block) prepare;
  PreparedActivations* out;
  uint64_t first;
};

// `phases` must equal the phase count that `out` was shaped with, since readers of the view rely
// on that field to find a value.
void prepare_row(const PrepareJob& job, uint64_t row, uint32_t phases) {
  const float* x = job.x + row * job.len;
  const uint64_t cell = row * job.blocks;
  for (uint32_t b = 0; b < job.blocks; ++b) {
    const uint32_t begin = b * kQuantGroup;
    // The last block may be short: a length of 300 gives 128, 128 and 44 values, and prepare
    // treats the rest of that block as zero.
    const uint32_t n = std::min(job.len - begin, kQuantGroup);
    job.out->scales()[cell + b] =
        job.prepare(x + begin, n, phases, job.out->values() + (cell + b) * kQuantGroup,
                    job.out->sums() + cell + b);
  }
}

void prepare_body(void* item, int32_t begin, int32_t end, int32_t /*worker*/) {
  const PrepareJob& job = *static_cast<const PrepareJob*>(item);
  // The natural order is fixed here because prepare_activations sends only several-row inputs
  // through the pool, and shapes those with one phase.
  for (int32_t i = begin; i < end; ++i) prepare_row(job, job.first + i, 1);
}

// `first` counts units, not rows; the body multiplies by block_rows to get row numbers.
struct MatvecJob {
  const QuantMatrix* m;
  const CodeTables* tables;
  QuantActivations a;
  decltype(QuantKernelTable::matvec) matvec;
  uint32_t block_rows;
  float* out;
  uint64_t first;
};

// Needs no clipping to the row count: the caller rounds its units down and computes the leftover
// rows itself.
void matvec_body(void* item, int32_t begin, int32_t end, int32_t /*worker*/) {
  const MatvecJob& job = *static_cast<const MatvecJob*>(item);
  const uint64_t first = job.first + static_cast<uint64_t>(begin);
  const uint64_t last = job.first + static_cast<uint64_t>(end);
  job.matvec(*job.m, *job.tables, job.a, static_cast<uint32_t>(first * job.block_rows),
             static_cast<uint32_t>(last * job.block_rows), job.out);
}

// A fused job lays its matrices end to end in units of block_rows rows. The rows of a part
// (first_unit, units) that the job's units [first, last) cover, clipped to the matrix; empty
// when they miss it.
struct RowRange {
  uint32_t begin = 0, end = 0;
};
RowRange part_rows(const QuantMatrix& m, uint64_t first_unit, uint64_t units, uint32_t block_rows,
                   uint64_t first, uint64_t last) {
  // Intersects the two unit ranges, then makes them relative to the part. With 16-row blocks, a
  // part at unit 4 with 3 units and job units [5, 9) meet in [5, 7), which is rows 16 to 48.
  const uint64_t b = std::max(first, first_unit);
  const uint64_t e = std::min(last, first_unit + units);
  if (b >= e) return {};
  // The clip matters when units were rounded up: with 40 rows the range in that example ends at
  // 40.
  return {static_cast<uint32_t>((b - first_unit) * block_rows),
          static_cast<uint32_t>(std::min<uint64_t>(m.rows, (e - first_unit) * block_rows))};
}

// Each part has its own view of the activations, because matrices of different code widths can
// read the same row in different layouts.
struct FusedPart {
  const QuantMatrix* m;
  QuantActivations a;
  float* out;
  uint64_t first_unit;
  uint64_t units;
};

struct FusedJob {
  FusedPart parts[kMaxFused];
  uint32_t count;
  const CodeTables* tables;
  decltype(QuantKernelTable::matvec) matvec;
  uint32_t block_rows;
  uint64_t first;
};

void fused_body(void* item, int32_t begin, int32_t end, int32_t /*worker*/) {
  const FusedJob& job = *static_cast<const FusedJob*>(item);
  const uint64_t first = job.first + static_cast<uint64_t>(begin);
  const uint64_t last = job.first + static_cast<uint64_t>(end);
  // A worker's range can span several matrices, so every part is tested and those outside the
  // range give an empty one.
  for (uint32_t i = 0; i < job.count; ++i) {
    const FusedPart& p = job.parts[i];
    const RowRange r = part_rows(*p.m, p.first_unit, p.units, job.block_rows, first, last);
    if (r.begin < r.end) job.matvec(*p.m, *job.tables, p.a, r.begin, r.end, p.out);
  }
}

struct MatmulJob {
  const QuantMatrix* m;
  const CodeTables* tables;
  QuantActivations a;
  const uint8_t* staged;
  decltype(QuantKernelTable::matmul_rows) matmul;
  uint32_t block_rows;
  float* out;
  uint64_t first;
};

void matmul_body(void* item, int32_t begin, int32_t end, int32_t /*worker*/) {
  const MatmulJob& job = *static_cast<const MatmulJob*>(item);
  const uint64_t rows = job.m->rows;
  const uint64_t first = (job.first + static_cast<uint64_t>(begin)) * job.block_rows;
  // Units are rounded up for this product, so the last can reach past the matrix: 20 rows in
  // blocks of 16 make two units, the second covering rows 16 to 19.
  const uint64_t last = std::min(rows, (job.first + static_cast<uint64_t>(end)) * job.block_rows);
  job.matmul(*job.m, *job.tables, job.a, job.staged, static_cast<uint32_t>(first),
             static_cast<uint32_t>(last), job.out);
}

// Holds no activations of its own: the parts share one view and one staged buffer, which is why
// fused_matmuls demands equal groups and code widths.
struct MatmulPart {
  const QuantMatrix* m;
  float* out;
  uint64_t first_unit;
  uint64_t units;
};

struct FusedMatmulJob {
  MatmulPart parts[kMaxFused];
  uint32_t count;
  const CodeTables* tables;
  QuantActivations a;
  const uint8_t* staged;
  decltype(QuantKernelTable::matmul_rows) matmul;
  uint32_t block_rows;
  uint64_t first;
};

void fused_matmul_body(void* item, int32_t begin, int32_t end, int32_t /*worker*/) {
  const FusedMatmulJob& job = *static_cast<const FusedMatmulJob*>(item);
  const uint64_t first = job.first + static_cast<uint64_t>(begin);
  const uint64_t last = job.first + static_cast<uint64_t>(end);
  for (uint32_t i = 0; i < job.count; ++i) {
    const MatmulPart& p = job.parts[i];
    const RowRange r = part_rows(*p.m, p.first_unit, p.units, job.block_rows, first, last);
    if (r.begin < r.end) job.matmul(*p.m, *job.tables, job.a, job.staged, r.begin, r.end, p.out);
  }
}

void fused_chunk(WorkerPool& pool, const QuantMatrix* const* matrices, uint32_t count,
                 const CodeTables& tables, const PreparedActivations& a, float* const* outs) {
  const KernelTable& k = kernels();
  QuantScratch& scratch = quant_scratch();
  FusedJob job{};
  job.tables = &tables;
  job.matvec = k.quant.matvec;
  job.block_rows = matvec_block_rows(matrices[0]->code_width, k.features);
  uint64_t units = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const QuantMatrix& m = *matrices[i];
    if (!usable(m, a)) {
      // An unusable matrix gets zeros and no part, so parts are packed by job.count and their
      // index can differ from i.
      std::fill(outs[i], outs[i] + m.rows, 0.0f);
      continue;
    }
    const uint32_t phases = k.quant.matvec_phases[m.code_width];
    FusedPart& p = job.parts[job.count++];
    p.m = &m;
    // Two matrices with the same layout share a slot. The second call writes the same bytes at the
    // same size, so the buffer does not move and the first part's view stays valid.
    p.a = row_in_layout(a, phases, scratch.relaid[phase_index(phases)]);
    p.out = outs[i];
    p.first_unit = units;
    // Rounded down, so pooled units are full blocks; the loop after the run covers the remainder.
    p.units = m.rows / job.block_rows;
    units += p.units;
  }
  run_units(pool, units, job, fused_body);
  for (uint32_t i = 0; i < job.count; ++i) {
    const FusedPart& p = job.parts[i];
    const uint32_t done = static_cast<uint32_t>(p.units * job.block_rows);
    // Finishes the tail on the calling thread: 70 rows in blocks of 16 leave rows 64 to 69.
    if (done < p.m->rows) job.matvec(*p.m, tables, p.a, done, p.m->rows, p.out);
  }
}

}  // namespace

// Memory from the aligned form of new must be freed by the aligned form of delete with the same
// alignment.
void AlignedBytes::Free::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{64});
}

// Grows only, and does not keep old contents when it does; pointers from an earlier call are then
// dangling. A request for 0 bytes still returns a real buffer.
uint8_t* AlignedBytes::reserve(size_t bytes) {
  if (bytes > size_ || !data_) {
    // Growing by at least half avoids a new allocation for each small increase: with 100 bytes
    // held, a request for 120 allocates 150.
    const size_t grown = std::max<size_t>({bytes, size_ + size_ / 2, 64});
    // The old buffer goes first, so the two never exist together. Clearing the size as well leaves
    // a consistent empty object if the allocation throws.
    data_.reset();
    size_ = 0;
    data_.reset(static_cast<uint8_t*>(::operator new[](grown, std::align_val_t{64})));
    size_ = grown;
  }
  return data_.get();
}

// Packs values, scales and sums into one buffer and leaves their contents to the caller. One row
// of 3 blocks takes 384 + 64 + 64 bytes, with scales at offset 384 and sums at 448. Earlier views
// must not be used afterwards.
void PreparedActivations::reshape(uint32_t rows, uint32_t blocks, uint32_t phases) {
  const uint64_t cells = uint64_t{rows} * blocks;
  const uint64_t value_bytes = round_up64(cells * kQuantGroup);
  const uint64_t scale_bytes = round_up64(cells * sizeof(float));
  const uint64_t sum_bytes = round_up64(cells * sizeof(int32_t));
  uint8_t* base = storage_.reserve(value_bytes + scale_bytes + sum_bytes);
  values_ = reinterpret_cast<int8_t*>(base);
  scales_ = reinterpret_cast<float*>(base + value_bytes);
  sums_ = reinterpret_cast<int32_t*>(base + value_bytes + scale_bytes);
  rows_ = rows;
  blocks_ = blocks;
  phases_ = phases;
}

// The view borrows the storage and is valid until the next reshape or the end of this object.
QuantActivations PreparedActivations::view() const {
  QuantActivations v;
  v.values = values_;
  v.scales = scales_;
  v.sums = sums_;
  v.rows = rows_;
  v.blocks = blocks_;
  v.phases = phases_;
  return v;
}

// Decides the layout for both sides, the kernel table and prepare_activations, so a change here
// must agree with what each matvec variant reads.
uint32_t phase_count(uint32_t code_width, const CpuFeatures& features) {
  switch (code_width) {
    case 2:
    case 5:
      return 4;
    case 0:
    case 3:
    case 4:
      return 2;
    case 1:
      return features.byte_dot512 ? 1 : 2;
    default:
      return 1;
  }
}

uint32_t prepare_activations(WorkerPool& pool, const float* x, uint32_t len, uint32_t code_width,
                             uint32_t rows, PreparedActivations& out) {
  const KernelTable& k = kernels();
  const uint32_t blocks = static_cast<uint32_t>((uint64_t{len} + kQuantGroup - 1) / kQuantGroup);
  // Several rows stay in natural order, because their product has a staging step that does its own
  // rearranging.
  const uint32_t phases = rows == 1 ? phase_count(code_width, k.features) : 1;
  out.reshape(rows, blocks, phases);
  // Returns after the reshape, so that `out` reports the empty shape and not that of an earlier
  // use.
  if (rows == 0 || blocks == 0) return blocks;
  PrepareJob job{x, len, blocks, k.quant.prepare_block, &out, 0};
  if (rows == 1) {
    prepare_row(job, 0, phases);
  } else {
    run_units(pool, rows, job, prepare_body);
  }
  return blocks;
}

uint32_t matvec_block_rows(uint32_t code_width, const CpuFeatures& features) {
  const bool four_bit = code_width == 4 || code_width == 0;
  // Tested before the 256-bit rule so that the larger block wins when both flags are set. Widths 3
  // and 5 get single rows on every CPU.
  if (features.byte_dot512 && (four_bit || code_width == 1 || code_width == 2)) return 16;
  if (features.vector256 && four_bit) return 4;
  return 1;
}

QuantSplit matvec_split(uint32_t rows, uint32_t code_width, const CpuFeatures& features) {
  QuantSplit s;
  s.block_rows = matvec_block_rows(code_width, features);
  // Rounded down: 70 rows in blocks of 16 give 4 units, and the caller must compute the other 6
  // rows.
  s.units = rows / s.block_rows;
  // The threshold compares rows, not units, so the choice does not depend on the block size.
  s.pooled = rows >= kPoolThresholdRows;
  return s;
}

void quant_matvec(WorkerPool& pool, const QuantMatrix& m, const CodeTables& tables,
                  const PreparedActivations& a, float* out, uint32_t row_count) {
  // row_count can limit the product to the first rows of the matrix; a larger value is cut to the
  // matrix, and outputs beyond the limit are left untouched.
  const uint32_t rows = std::min(row_count, m.rows);
  if (!usable(m, a)) {
    std::fill(out, out + rows, 0.0f);
    return;
  }
  const KernelTable& k = kernels();
  const uint32_t phases = k.quant.matvec_phases[m.code_width];
  MatvecJob job{&m, &tables, {}, k.quant.matvec, 1, out, 0};
  // Done before the job starts, because the bodies read the scratch copy without locking.
  job.a = row_in_layout(a, phases, quant_scratch().relaid[phase_index(phases)]);
  const QuantSplit split = matvec_split(rows, m.code_width, k.features);
  job.block_rows = split.block_rows;
  if (split.pooled) {
    run_units(pool, split.units, job, matvec_body);
  } else if (split.units > 0) {
    // Small products run the same body on the calling thread; job.first is 0, so the range covers
    // all the units.
    matvec_body(&job, 0, static_cast<int32_t>(split.units), 0);
  }
  const uint32_t done = split.units * split.block_rows;
  if (done < rows) job.matvec(m, tables, job.a, done, rows, out);
}

void quant_matmul(WorkerPool& pool, const QuantMatrix& m, const CodeTables& tables,
                  const PreparedActivations& a, float* out) {
  const uint64_t outputs = uint64_t{a.rows()} * m.rows;
  if (!usable(m, a)) {
    std::fill(out, out + outputs, 0.0f);
    return;
  }
  if (outputs == 0) return;
  const KernelTable& k = kernels();
  MatmulJob job{&m,  &tables, a.view(), nullptr, k.quant.matmul_rows, k.quant.matmul_block_rows,
                out, 0};
  const uint64_t staging = k.quant.matmul_staging_bytes(a.rows(), m.groups);
  if (staging > 0) {
    uint8_t* staged = quant_scratch().staging.reserve(staging);
    // Staged once on the calling thread; the bodies then share the buffer read-only.
    k.quant.matmul_stage(job.a, m.groups, m.code_width, staged);
    job.staged = staged;
  }
  // Rounded up, unlike the single-row product: the body clips the last unit, so no tail call
  // follows.
  run_units(pool, (uint64_t{m.rows} + job.block_rows - 1) / job.block_rows, job, matmul_body);
}

void fused_projections(WorkerPool& pool, const QuantMatrix* const* matrices, uint32_t count,
                       const CodeTables& tables, const PreparedActivations& a, float* const* outs) {
  // Ten matrices run as chunks of 4, 4 and 2, one after the other.
  for (uint32_t first = 0; first < count; first += kMaxFused) {
    fused_chunk(pool, matrices + first, std::min(count - first, kMaxFused), tables, a,
                outs + first);
  }
}

void fused_matmuls(WorkerPool& pool, const QuantMatrix* const* matrices, uint32_t count,
                   const CodeTables& tables, const PreparedActivations& a, float* const* outs) {
  bool shared = count <= kMaxFused;
  for (uint32_t i = 0; shared && i < count; ++i) {
    shared = usable(*matrices[i], a) && matrices[i]->groups == matrices[0]->groups &&
             matrices[i]->code_width == matrices[0]->code_width;
  }
  if (!shared) {
    // The separate products also handle unusable matrices, zeroing just the outputs of those.
    for (uint32_t i = 0; i < count; ++i) quant_matmul(pool, *matrices[i], tables, a, outs[i]);
    return;
  }
  const KernelTable& k = kernels();
  FusedMatmulJob job{};
  job.tables = &tables;
  job.a = a.view();
  job.matmul = k.quant.matmul_rows;
  job.block_rows = k.quant.matmul_block_rows;
  const uint64_t staging = k.quant.matmul_staging_bytes(a.rows(), matrices[0]->groups);
  if (staging > 0) {
    uint8_t* staged = quant_scratch().staging.reserve(staging);
    k.quant.matmul_stage(job.a, matrices[0]->groups, matrices[0]->code_width, staged);
    job.staged = staged;
  }
  uint64_t units = 0;
  for (uint32_t i = 0; i < count; ++i) {
    MatmulPart& p = job.parts[job.count++];
    p.m = matrices[i];
    p.out = outs[i];
    // Matrices of 20 and 40 rows in blocks of 16 take 2 and 3 units, so they start at units 0 and
    // 2 and the job has 5.
    p.first_unit = units;
    p.units = (uint64_t{p.m->rows} + job.block_rows - 1) / job.block_rows;
    units += p.units;
  }
  run_units(pool, units, job, fused_matmul_body);
}

// Runs on the calling thread without the pool. The activation sum is accepted but not used, as the
// table entry takes no such argument.
void int8_projection(const int8_t* w, const float* row_scale, uint32_t rows, uint32_t width,
                     const int8_t* a, float a_scale, int32_t /*a_sum*/, float* out) {
  kernels().quant.int8_projection(w, row_scale, rows, width, a, a_scale, out);
}

}  // namespace brisel
