// Packing a checkpoint in memory: the configuration and vocabulary, the match between the
// checkpoint's tensors and the layout, the value checks, and the writing through TarnWriter.

#include "model_writer/checkpoint_packer.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "model/tarn_layout.h"
#include "model_writer/checkpoint_tensors.h"
#include "model_writer/piece_list.h"
#include "model_writer/quantizer.h"
#include "model_writer/safetensors_reader.h"
#include "model_writer/tokenizer_blob.h"
#include "runtime/half.h"

namespace brisel {
namespace {

// Keeps the scratch buffer of values_ok at 65536 floats (256 KiB) or less, whatever the size of
// the tensor.
constexpr uint64_t kScanChunk = uint64_t{1} << 16;  // values converted at a time when checking

// Returns false so that a bool function can report and leave in one statement. Functions that
// return an optional call it and then return nullopt themselves. A null message drops the text.
bool fail(std::string* message, std::string text) {
  if (message != nullptr) *message = std::move(text);
  return false;
}

// Dimensions 2 and 3 give "[2, 3]"; no dimensions give "[]".
std::string shape_text(const std::vector<uint64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

// The number of pieces the vocabulary must have. pack_spec checks a given piece list against it,
// and tokenizer_section makes a synthetic vocabulary of that size.
uint64_t piece_count(const ModelConfig& c) {
  return c.tokenizer_vocab != 0 ? c.tokenizer_vocab : c.vocab_rows;
}

// The checkpoint tensor of each expected tensor, in the order of `expected`. Every expected
// name must be present with the expected shape, and nothing else may be.
bool match_tensors(const std::vector<CheckpointTensor>& expected, const SafetensorsFile& file,
                   std::vector<const SafetensorsTensor*>& matched, std::string* message) {
  // The matched pointers lead into file.tensors, so the file must outlive them and its tensor list
  // must not change meanwhile.
  std::map<std::string_view, const SafetensorsTensor*> by_name;
  for (const SafetensorsTensor& t : file.tensors) by_name.emplace(t.name, &t);
  matched.clear();
  for (const CheckpointTensor& e : expected) {
    auto it = by_name.find(e.name);
    if (it == by_name.end()) {
      return fail(message, "missing tensor " + e.name + " " + shape_text(e.dims));
    }
    if (it->second->shape != e.dims) {
      return fail(message, e.name + ": shape " + shape_text(e.dims) + " expected, found " +
                               shape_text(it->second->shape));
    }
    matched.push_back(it->second);
    // Taking out each match leaves only the tensors nobody asked for, which the check after the
    // loop refuses.
    by_name.erase(it);
  }
  if (!by_name.empty()) {
    // Names the first leftover in name order, which need not be the first in the file.
    return fail(message, "unexpected tensor " + std::string(by_name.begin()->first));
  }
  return true;
}

// Every value finite; half values within binary16 (a finite weight must not become
// infinity); word values (the mixer index tables) read by truncation inside [0, h).
bool values_ok(const CheckpointTensor& e, const SafetensorsTensor& t, uint32_t mixer_width,
               std::string* message) {
  std::vector<float> chunk(std::min(t.element_count, kScanChunk));
  // Walks the tensor in chunks, the last one shorter: 70000 values are read as 65536 and then
  // 4464. An empty tensor passes without a read.
  for (uint64_t first = 0; first < t.element_count; first += kScanChunk) {
    const uint64_t n = std::min(kScanChunk, t.element_count - first);
    tensor_values(t, first, n, chunk.data());
    for (uint64_t i = 0; i < n; ++i) {
      const float v = chunk[i];
      // The first fault that applies is reported, and finiteness comes first so that NaN and
      // infinity get their own message. The half test converts there and back, so it judges the
      // value that would be stored. Word values are cut toward zero, hence the open bound at -1:
      // with a mixer_width of 8, -0.5 becomes 0 and 7.9 becomes 7, while -1 and 8 are refused.
      const char* fault =
          !std::isfinite(v) ? "is not finite"
          : e.kind == TensorKind::Half && std::isinf(half_to_float(float_to_half(v)))
              ? "is beyond the binary16 range"
          : e.kind == TensorKind::Word && !(v > -1.0f && v < static_cast<float>(mixer_width))
              ? "is outside [0, mixer_width)"
              : nullptr;
      if (fault != nullptr) {
        return fail(message, e.name + ": the value at flat index " + std::to_string(first + i) +
                                 " " + fault);
      }
    }
  }
  return true;
}

bool add_tensor(TarnWriter& writer, const CheckpointTensor& e, const SafetensorsTensor& t,
                std::string* message) {
  // Lets the writer ask for the ranges it needs, so quantised and half tensors are not expanded to
  // floats here as a whole. It holds t by reference, so the checkpoint must stay alive while the
  // writer uses it.
  const ValueFill fill = [&t](uint64_t first, uint64_t count, float* out) {
    tensor_values(t, first, count, out);
  };
  bool ok = false;
  switch (e.kind) {
    case TensorKind::Quant:
      // Passes exactly two dimensions, so a Quant tensor in the layout must be a matrix.
      ok = writer.add_quant_generated(e.dims[0], e.dims[1], e.code_width, fill, message);
      break;
    case TensorKind::Word: {
      // add_word takes the values themselves and not a fill, so this kind is converted in one
      // piece. values_ok has already checked their range.
      std::vector<float> values(t.element_count);
      tensor_values(t, 0, t.element_count, values.data());
      ok = writer.add_word(e.dims, values, message);
      break;
    }
    default:
      ok = writer.add_half_generated(e.dims, fill, message);
      break;
  }
  // Puts the tensor's name before the writer's message, which is why the writer gets the same
  // message pointer.
  if (!ok && message != nullptr) *message = e.name + ": " + *message;
  return ok;
}

std::optional<std::vector<uint8_t>> tokenizer_section(const SyntheticSpec& spec,
                                                      std::string* message) {
  // Pieces already in the spec win, such as those pack_spec took from a piece list. With none, a
  // synthetic vocabulary of the size the configuration asks for is written instead.
  if (!spec.tokenizer.pieces.empty()) return write_tokenizer_blob(spec.tokenizer, message);
  const std::optional<TokenizerSpec> synthetic =
      synthetic_vocabulary(static_cast<uint32_t>(piece_count(spec.config)), message);
  if (!synthetic) return std::nullopt;
  return write_tokenizer_blob(*synthetic, message);
}

}  // namespace

std::optional<SyntheticSpec> pack_spec(std::string_view config_json,
                                       const std::optional<std::string_view>& piece_list,
                                       std::string* message) {
  std::optional<SyntheticSpec> spec = spec_from_json(config_json, message);
  // Leaves here both on a bad configuration, with an empty result, and when no piece list was
  // given, with the spec as the configuration alone describes it.
  if (!spec || !piece_list) return spec;
  std::optional<TokenizerSpec> vocabulary = vocabulary_from_piece_list(*piece_list, message);
  if (!vocabulary) {
    if (message != nullptr) *message = "vocabulary: " + *message;
    return std::nullopt;
  }
  const uint64_t needed = piece_count(spec->config);
  // The sizes must agree exactly: with tokenizer_vocab 0 and vocab_rows 32000, a list of 31999
  // pieces is refused.
  if (vocabulary->pieces.size() != needed) {
    fail(message, "vocabulary: " + std::to_string(vocabulary->pieces.size()) +
                      " pieces, the configuration needs " + std::to_string(needed) +
                      " (tokenizer_vocab, or vocab_rows when it is 0)");
    return std::nullopt;
  }
  spec->tokenizer = std::move(*vocabulary);
  // Checked with the vocabulary in place, since the spec has changed since it was read. Only
  // success matters here; pack_checkpoint calls check_spec again for the size bound.
  if (!check_spec(*spec, message)) return std::nullopt;
  return spec;
}

// Runs the cheap refusals first: spec, file structure, names and shapes, then values, then the
// vocabulary. Quantising starts only when all have passed. The spec's threads and max_image_bytes
// are handed to the writer, and any failure gives nullopt with no partial image.
std::optional<std::vector<uint8_t>> pack_checkpoint(const SyntheticSpec& spec,
                                                    std::span<const uint8_t> safetensors,
                                                    std::string* message) {
  const std::optional<uint64_t> image_bound = check_spec(spec, message);
  if (!image_bound) return std::nullopt;
  const std::optional<SafetensorsFile> file = read_safetensors(safetensors, message);
  if (!file) return std::nullopt;
  // This order is also the order of writing, and matched[i] belongs to expected[i] throughout.
  const std::vector<CheckpointTensor> expected = checkpoint_tensors(spec);
  std::vector<const SafetensorsTensor*> matched;
  if (!match_tensors(expected, *file, matched, message)) return std::nullopt;
  // Every value is checked before any is quantised, so a bad checkpoint fails fast.
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!values_ok(expected[i], *matched[i], spec.config.mixer_width, message)) {
      return std::nullopt;
    }
  }
  // Built before the tensors although it is written after them, so a vocabulary that cannot be
  // encoded fails before the long work.
  const std::optional<std::vector<uint8_t>> blob = tokenizer_section(spec, message);
  if (!blob) return std::nullopt;

  TarnWriter writer(spec.config, default_codebook());
  writer.set_threads(spec.threads);
  writer.set_max_image_bytes(spec.max_image_bytes);
  writer.reserve(*image_bound, expected.size() + 2);  // plus the head directory and the blob
  // The head directory has no checkpoint tensor of its own, so it is slipped in between the final
  // norm and the first head tensor. If final_norm_index gives 40, it is written just before
  // expected[41].
  const uint64_t first_head = final_norm_index(spec.config) + 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    // With no tensor after the final norm this index is never reached, and no directory is
    // written.
    if (i == first_head) {
      std::vector<float> codes;
      // One code per head, in the order of spec.heads, as floats because add_half stores them as
      // half values.
      for (const HeadSpec& head : spec.heads) codes.push_back(static_cast<float>(head.code));
      if (!writer.add_half({codes.size()}, codes, message)) return std::nullopt;
    }
    if (!add_tensor(writer, expected[i], *matched[i], message)) return std::nullopt;
  }
  // The only blob added here, which is how a reader that takes the first blob finds the
  // vocabulary.
  if (!writer.add_blob(*blob, message)) return std::nullopt;
  return writer.finish(message);
}

}  // namespace brisel
