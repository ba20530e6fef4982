#pragma once
// The one loaded model: its worker pool, the owned image copy, the configuration and tensor
// views into the copy, the tokenizer, every table prepared once at load (code tables, scale
// cache, per-layer weights, stream, mixer, memory and probe-head weights, rotary tables).
// Inference reads only what is prepared here; the conversation that runs on the model lives
// beside it in the process state.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/cache_capacity.h"
#include "model/head_directory.h"
#include "model/layer_weights.h"
#include "model/memory_module_weights.h"
#include "model/probe_head_weights.h"
#include "model/scale_cache.h"
#include "model/stream_weights.h"
#include "model/tarn_container.h"
#include "model/tarn_layout.h"
#include "model/weight_prep.h"
#include "runtime/platform.h"
#include "runtime/quant_types.h"
#include "runtime/worker_pool.h"
#include "tokenizer/tokenizer.h"

namespace brisel {

class Model {
 public:
  // Copies the `length` image bytes, starts the worker pool and builds the model from the
  // copy; nullptr when any check fails, with the first broken rule in `why` when given (the
  // half-built model, threads included, is gone by then). Throws std::bad_alloc when memory
  // runs out and std::system_error when a thread cannot be started. `threads` sets the
  // pool's thread count; 0 takes default_worker_count().
  static std::unique_ptr<Model> load(const uint8_t* image, uint64_t length,
                                     std::string* why = nullptr, int threads = 0);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  Model(Model&&) = delete;
  Model& operator=(Model&&) = delete;

  WorkerPool& pool() { return pool_; }
  // The header words; kv_code_bits is 0 unless the cache can use it (2, 3 or 4 bits with
  // power-of-two head sizes).
  const ModelConfig& config() const { return config_; }
  const std::array<float, kCodebookWords>& codebook() const { return codebook_; }
  const std::vector<TensorView>& views() const { return views_; }
  uint64_t image_size() const { return image_length_; }
  // A 64-bit identity of the image: FNV-1a over its length, its first 64 KiB (header and
  // tensor table) and every 4096th byte after them. Cheap, and different for any two models
  // a caller would plausibly swap.
  uint64_t fingerprint() const;
  uint32_t blob_count() const { return blob_count_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }

  // Code-indexed levels of every code width in float32 and int8 form, with their scales.
  const CodeTables& code_tables() const { return code_tables_; }
  // The layers in the order the forward pass runs them.
  const std::vector<uint32_t>& layer_order() const { return layer_order_; }
  const QuantMatrix& token_embedding() const { return token_embedding_; }  // [vocab_rows, d]
  const uint16_t* final_norm() const { return final_norm_; }               // binary16 [d_model]
  const std::vector<LayerWeights>& layers() const { return layers_; }
  const StreamWeights& streams() const { return streams_; }
  // Mixer index table 0 or 1: int32 [mixer_width], every value in [0, mixer_width).
  const std::vector<int32_t>& mixer_index(uint32_t table) const { return mixer_index_[table]; }
  MixerShape mixer_shape() const { return mixer_shape_; }
  const std::vector<MemoryModuleWeights>& memory_modules() const { return memory_modules_; }
  // Where each head's tensors stand; prefer probe_head() for reading them.
  const HeadDirectory& heads() const { return heads_; }
  // The bound head of a code, nullptr when the model has none.
  const ProbeHeadWeights* probe_head(HeadCode code) const;
  const RotaryTables& rotary() const { return rotary_; }
  // Key/value cache sizes from the byte budget, and the cache quantiser (bits 0: none).
  const CacheCapacity& cache_capacity() const { return cache_capacity_; }
  const CacheQuantizer& cache_quantizer() const { return cache_quantizer_; }

  // Float32 group scales [rows][groups] of quantised tensor `tensor` (table index); nullptr
  // for any other tensor. Converted at load for every matrix the forward pass multiplies
  // with, otherwise on first use: a first use allocates, so make it on the caller's thread
  // and outside parallel jobs.
  const float* scales_for(uint64_t tensor) const { return scale_cache_.scales_for(tensor); }
  // The kernel view of quantised tensor `tensor`; rows 0 (an empty matrix) for any other.
  QuantMatrix quant_matrix(uint64_t tensor) const;
  // Writes the cols values of row `row` of quantised tensor `tensor` to `out`. The tensor
  // must be quantised and `row` below its rows.
  void dequantize_row(uint64_t tensor, uint64_t row, float* out) const;
  // The same for a view of this model's table (views()[i]).
  void dequantize_row(const TensorView& view, uint64_t row, float* out) const;

 private:
  Model(PageBlock image, uint64_t length, int threads);

  // The build steps, in order; each false is a refusal with its reason in `why`.
  bool build(std::string* why);
  bool parse(std::string* why);
  void accept_kv_code_bits();
  void bind_heads();
  bool read_mixer_tables(std::string* why);
  void bind_layers_and_modules();
  void make_head_copies();
  void convert_scales_and_bind();
  bool load_tokenizer(std::string* why);

  // First member: its threads exist before anything is built and are joined after every
  // other member is gone.
  WorkerPool pool_;
  PageBlock image_;  // the caller's bytes; every view points into it
  uint64_t image_length_ = 0;
  ModelConfig config_;
  std::array<float, kCodebookWords> codebook_{};
  std::vector<TensorView> views_;
  uint32_t blob_count_ = 0;
  std::optional<Tokenizer> tokenizer_;  // always set once load() succeeds

  CodeTables code_tables_;
  std::vector<uint32_t> layer_order_;
  QuantMatrix token_embedding_;
  const uint16_t* final_norm_ = nullptr;
  HeadDirectory heads_;
  std::array<std::optional<ProbeHeadWeights>, 3> probe_heads_;  // by code - 1
  StreamWeights streams_;
  std::array<std::vector<int32_t>, 2> mixer_index_;
  MixerShape mixer_shape_;
  std::vector<LayerWeights> layers_;
  std::vector<MemoryModuleWeights> memory_modules_;
  RotaryTables rotary_;
  CacheCapacity cache_capacity_;
  CacheQuantizer cache_quantizer_;
  // Filled at load; later first uses of other tensors add to it (see scales_for).
  mutable ScaleCache scale_cache_;
};

}  // namespace brisel
