// Reading the probe-head directory and checking each head's tensor shapes.

#include "model/head_directory.h"

#include <cmath>

#include "model/tarn_layout.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Walks the tensors after the directory entry in step with its codes, each code claiming the next
// six or seven table entries. Shape checks take the free sizes from some tensors of a head and
// hold the others to them. A head whose shapes do not fit is left out while the walk continues
// past its tensors, but a directory that disagrees with the table as a whole gives an empty
// result.
constexpr uint64_t kInt32Max = 0x7FFFFFFF;

bool is_half(const TensorView& v, std::initializer_list<uint64_t> dims) {
  if (v.kind != TensorKind::Half || v.ndim != dims.size()) return false;
  uint32_t i = 0;
  for (uint64_t d : dims) {
    if (v.dims[i++] != d) return false;
  }
  return true;
}

bool is_half_or_quant_matrix(const TensorView& v, uint64_t rows, uint64_t cols) {
  if (v.kind != TensorKind::Half && v.kind != TensorKind::Quant) return false;
  return v.ndim == 2 && v.dims[0] == rows && v.dims[1] == cols;
}

// Checks the tensors of one head starting at `first` and reads its sizes.
std::optional<ProbeHeadLayout> bind_head(const ModelConfig& config,
                                         const std::vector<TensorView>& views, HeadCode code,
                                         uint64_t first) {
  // The caller has checked that the head's last tensor is within the table, so t[0] to t[5] exist;
  // t[6] exists for ThreeWay alone and is read under that code only.
  const TensorView* t = &views[first];
  const uint64_t d = config.d_model;
  const uint64_t x = uint64_t{config.n_layers} + 1;
  if (t[1].kind != TensorKind::Half || t[1].ndim != 2 || t[1].dims[0] != x) return std::nullopt;
  const uint64_t c = t[1].dims[1];
  // The first tensor is either a three-dimensional half tensor or a quantised matrix with sources
  // and channels flattened into rows: 13 sources of 4 channels make 52 rows.
  const bool t0_ok = is_half(t[0], {x, c, d}) ||
                     (t[0].kind == TensorKind::Quant && is_half_or_quant_matrix(t[0], c * x, d));
  if (!t0_ok) return std::nullopt;
  if (t[2].ndim != 2) return std::nullopt;
  const uint64_t e = t[2].dims[0];
  if (!is_half_or_quant_matrix(t[2], e, d) || !is_half(t[3], {e, x, c})) return std::nullopt;
  if (t[4].ndim != 2) return std::nullopt;
  const uint64_t r = t[4].dims[0];
  if (!is_half_or_quant_matrix(t[4], r, e * d) || !is_half(t[5], {r})) return std::nullopt;
  if (code == HeadCode::Score && r != 1) return std::nullopt;
  if (code == HeadCode::ThreeWay && (r != 3 || !is_half(t[6], {3}))) return std::nullopt;
  // The readout sizes are reported through signed 32-bit results.
  if (e * d > kInt32Max || r > kInt32Max) return std::nullopt;

  ProbeHeadLayout layout;
  layout.code = code;
  layout.first = first;
  layout.tensor_count = code == HeadCode::ThreeWay ? 7 : 6;
  layout.sources = static_cast<uint32_t>(x);
  layout.channels = static_cast<uint32_t>(c);
  layout.queries = static_cast<uint32_t>(e);
  layout.outputs = static_cast<uint32_t>(r);
  return layout;
}

}  // namespace

HeadDirectory read_head_directory(const ModelConfig& config, const std::vector<TensorView>& views) {
  HeadDirectory none;
  const uint64_t at = head_directory_index(config);
  uint64_t non_blobs = 0;
  uint64_t last = 0;  // table index of the last non-blob entry
  for (uint64_t i = 0; i < views.size(); ++i) {
    if (views[i].kind == TensorKind::Blob) continue;
    ++non_blobs;
    last = i;
  }
  // The directory counts among the four entries that must follow the final norm.
  if (non_blobs <= at || non_blobs - at < 4) return none;
  const TensorView& directory = views[at];
  if (directory.kind != TensorKind::Half || directory.ndim != 1) return none;
  // Heads are found by table position, so a blob among them leaves no consistent reading.
  for (uint64_t i = at; i <= last; ++i) {
    if (views[i].kind == TensorKind::Blob) return none;
  }

  HeadDirectory found;
  uint64_t pos = at + 1;
  // Codes left over once the tensors run out are ignored, while tensors left over once the codes
  // run out fail the check after the loop.
  for (uint64_t k = 0; k < directory.dims[0] && pos <= last; ++k) {
    float value = half_to_float(load_u16(directory.data + 2 * k));
    // The range test also keeps the array index below within 0 to 2. Fractions truncate, so 2.5
    // reads as code 2.
    if (!(std::isfinite(value) && value >= 1.0f && value < 4.0f)) return none;
    HeadCode code = static_cast<HeadCode>(static_cast<int>(value));
    uint64_t count = code == HeadCode::ThreeWay ? 7 : 6;
    if (pos + count - 1 > last) return none;
    if (auto layout = bind_head(config, views, code, pos)) {
      // When a code repeats, the last head that fits replaces the earlier one.
      found.heads[static_cast<int>(code) - 1] = layout;
    }
    pos += count;
  }
  // The heads must end exactly at the last non-blob entry: with the directory at 100, codes 1 and
  // 3 take 101-106 and 107-113, so `last` must be 113.
  if (pos != last + 1) return none;
  return found;
}

}  // namespace brisel
