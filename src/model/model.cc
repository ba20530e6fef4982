// Building the model object from an image copy: the checks, then every load-time table in a
// fixed order, then the tokenizer.

#include "model/model.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace brisel {
namespace {

// v & (v - 1) clears the lowest set bit, so it leaves 0 when just one bit was set: 16 & 15 is 0,
// while 48 & 47 is 32.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The result borrows both pointers. Called from quant_matrix, its codes stay in the image copy and
// its scales in the scale cache, so it must not outlive the model.
QuantMatrix make_quant_matrix(const TensorView& view, const float* scales) {
  // The container check keeps rows and cols below 2^32 and the width within 0..5.
  QuantMatrix m;
  m.codes = view.data;
  m.scales = scales;
  m.rows = static_cast<uint32_t>(view.rows());
  m.cols = static_cast<uint32_t>(view.cols());
  m.groups = static_cast<uint32_t>(view.groups());
  m.code_width = view.code_width;
  m.bytes_per_group = bytes_per_group(view.code_width);
  return m;
}

}  // namespace

Model::Model(PageBlock image, uint64_t length, int threads)
    : pool_(threads > 0 ? threads : default_worker_count()),
      image_(std::move(image)),
      image_length_(length) {}

Model::~Model() = default;

std::unique_ptr<Model> Model::load(const uint8_t* image, uint64_t length, std::string* why,
                                   int threads) {
  PageBlock copy;
  // Where size_t is narrower than 64 bits the cast would cut the length and the block would be too
  // small for the copy, so such a length is refused first.
  if (length > SIZE_MAX || !copy.allocate(static_cast<size_t>(length), true)) {
    throw std::bad_alloc();
  }
  // An empty image may come with a null pointer, which memcpy must not be given even for zero
  // bytes. parse_image then refuses it as shorter than the header.
  if (length > 0) std::memcpy(copy.data(), image, static_cast<size_t>(length));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Model> model(new Model(std::move(copy), length, threads));
  // The tokenizer comes second because it searches views_ and reads config_, both of which build()
  // fills through parse().
  if (!model->build(why) || !model->load_tokenizer(why)) return nullptr;
  return model;
}

// The order carries dependencies: parse() fills config_, codebook_ and views_ for all later steps,
// the code tables feed the cache quantiser, the streams and the head copies, and matrices are
// bound last through the indices stored by the layer and module binding.
bool Model::build(std::string* why) {
  probe_heads_ = {};
  if (!parse(why)) return false;
  layer_order_.resize(config_.n_layers);
  for (uint32_t l = 0; l < config_.n_layers; ++l) layer_order_[l] = l;
  // Runs before the capacity and the quantiser are made, because both are derived from config_ and
  // must see the accepted bit count.
  accept_kv_code_bits();
  cache_capacity_ = compute_cache_capacity(config_);
  code_tables_ = build_code_tables(codebook_.data());
  cache_quantizer_ = make_cache_quantizer(config_.kv_code_bits, codebook_.data(), code_tables_);
  // The cache keeps the address of views_ and gives nullptr for every tensor until this call, so
  // it must precede the first scales_for(). views_ must not be resized or replaced afterwards.
  scale_cache_.reset(views_);
  final_norm_ = half_data(views_[final_norm_index(config_)]);
  for (const TensorView& v : views_) blob_count_ += v.kind == TensorKind::Blob ? 1 : 0;
  bind_heads();
  streams_ = prepare_stream_weights(config_, views_, code_tables_, scale_cache_);
  if (!read_mixer_tables(why)) return false;
  bind_layers_and_modules();
  make_head_copies();
  convert_scales_and_bind();
  rotary_ = build_rotary_tables(config_.rope_base, config_.head_dim);
  return true;
}

// Parsing the owned copy, not the caller's buffer, makes the data pointers in the views last as
// long as the model. The members are assigned only once all three checks have passed.
bool Model::parse(std::string* why) {
  std::optional<ParsedImage> parsed = parse_image(image_.data(), image_length_, why);
  if (!parsed || !check_layout(parsed->config, parsed->views, why)) return false;
  if (!memory_modules_fit(parsed->config, why)) return false;
  config_ = parsed->config;
  codebook_ = parsed->codebook;
  views_ = std::move(parsed->views);
  return true;
}

// An unusable setting does not refuse the model; it only sets the bits to 0. For example 4 bits
// with head_dim 48 passes the header check, a multiple of 16, but 48 is no power of two, so the
// bits become 0.
void Model::accept_kv_code_bits() {
  const uint32_t bits = config_.kv_code_bits;
  const bool usable = bits >= 2 && bits <= 4 && is_power_of_two(config_.head_dim) &&
                      is_power_of_two(config_.v_head_dim);
  if (!usable) config_.kv_code_bits = 0;
}

void Model::bind_heads() {
  heads_ = read_head_directory(config_, views_);
  for (size_t k = 0; k < heads_.heads.size(); ++k) {
    if (heads_.heads[k]) probe_heads_[k] = bind_probe_head(*heads_.heads[k], views_);
  }
}

bool Model::read_mixer_tables(std::string* why) {
  // The 10 is the token embedding at index 0 plus the nine stream tensors behind the layers. With
  // 2 layers of T tensors the streams take 2T + 1 to 2T + 9 and the two mixer tables 2T + 10 and
  // 2T + 11.
  const uint64_t first = uint64_t{config_.n_layers} * tensors_per_layer(config_) + 10;
  for (uint32_t t = 0; t < 2; ++t) {
    std::optional<std::vector<int32_t>> table =
        read_index_table(views_[first + t], config_.mixer_width);
    if (!table) {
      if (why != nullptr) *why = "mixer index outside [0, mixer_width)";
      return false;
    }
    mixer_index_[t] = std::move(*table);
  }
  mixer_shape_ = brisel::mixer_shape(config_.mixer_width);
  return true;
}

void Model::bind_layers_and_modules() {
  layers_.reserve(config_.n_layers);
  for (uint32_t l = 0; l < config_.n_layers; ++l) {
    layers_.push_back(bind_layer_weights(config_, views_, l));
  }
  memory_modules_.reserve(config_.memory_modules);
  for (uint32_t e = 0; e < config_.memory_modules; ++e) {
    memory_modules_.push_back(bind_memory_module(config_, views_, e));
  }
}

void Model::make_head_copies() {
  for (std::optional<ProbeHeadWeights>& head : probe_heads_) {
    if (head) make_half_copies(*head, code_tables_, scale_cache_);
  }
}

// Each quant_matrix() call converts the tensor's scales if they are not cached yet, so the
// allocations happen here and not in the forward pass. The stored scale pointers stay good because
// later conversions fill other entries of an outer vector that keeps its size.
void Model::convert_scales_and_bind() {
  token_embedding_ = quant_matrix(0);
  for (LayerWeights& w : layers_) {
    w.query = quant_matrix(w.query_index);
    w.key = quant_matrix(w.key_index);
    w.value = quant_matrix(w.value_index);
    w.output_gate = quant_matrix(w.output_gate_index);
    w.output = quant_matrix(w.output_index);
  }
  for (MemoryModuleWeights& m : memory_modules_) {
    m.table = quant_matrix(m.table_index);
    m.key = quant_matrix(m.key_index);
    m.value = quant_matrix(m.value_index);
  }
}

bool Model::load_tokenizer(std::string* why) {
  // The vocabulary is the first blob of the table.
  const uint32_t expected =
      config_.tokenizer_vocab != 0 ? config_.tokenizer_vocab : config_.vocab_rows;
  for (const TensorView& view : views_) {
    if (view.kind != TensorKind::Blob) continue;
    // Only the first blob is tried: if it is refused, tokenizer_ stays empty and the load fails
    // below, even when further blobs follow.
    tokenizer_ = Tokenizer::load(view.data, view.size, expected);
    break;
  }
  if (!tokenizer_) {
    if (why != nullptr) *why = "no valid tokenizer section";
    return false;
  }
  tokenizer_->build_first_byte_index(static_cast<int32_t>(expected));
  return true;
}

const ProbeHeadWeights* Model::probe_head(HeadCode code) const {
  // Codes count from 1, so code 1 reads entry 0; the array has three entries, so the code must be
  // 1 to 3.
  const std::optional<ProbeHeadWeights>& head = probe_heads_[static_cast<int>(code) - 1];
  return head ? &*head : nullptr;
}

QuantMatrix Model::quant_matrix(uint64_t tensor) const {
  const float* scales = scales_for(tensor);
  // Null covers both a tensor that is not quantised and an index past the table, so views_ is
  // indexed only after this test.
  if (scales == nullptr) {
    QuantMatrix empty;
    empty.rows = 0;
    empty.cols = 0;
    empty.groups = 0;
    return empty;
  }
  return make_quant_matrix(views_[tensor], scales);
}

void Model::dequantize_row(uint64_t tensor, uint64_t row, float* out) const {
  assert(tensor < views_.size() && views_[tensor].kind == TensorKind::Quant);
  assert(row < views_[tensor].rows());
  brisel::dequantize_row(views_[tensor], row, code_tables_, scales_for(tensor), out);
}

void Model::dequantize_row(const TensorView& view, uint64_t row, float* out) const {
  const TensorView* first = views_.data();
  // std::less orders any two pointers, whereas the built-in < gives no specified result for a view
  // outside the array. A copy of one of the model's views counts as outside and takes the slower
  // path below.
  const std::less<const TensorView*> before;
  if (!before(&view, first) && before(&view, first + views_.size())) {
    dequantize_row(static_cast<uint64_t>(&view - first), row, out);
    return;
  }
  // Not one of ours: convert its scales for this call only.
  std::vector<float> scales = convert_scales(view);
  brisel::dequantize_row(view, row, code_tables_, scales.data(), out);
}

uint64_t Model::fingerprint() const {
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&](uint8_t byte) { h = (h ^ byte) * kPrime; };
  // The length goes in lowest byte first, by shifts, so the result does not depend on the byte
  // order of the machine.
  for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(image_length_ >> (8 * i)));
  const uint8_t* bytes = image_.data();
  constexpr uint64_t kHead = 64 * 1024, kStride = 4096;
  // Every byte below 65536 is mixed, then one in 4096: a 70000-byte image adds bytes 65536 and
  // 69632 after its first 65536. A change between two sampled bytes leaves the result the same.
  for (uint64_t i = 0; i < image_length_; i += i < kHead ? 1 : kStride) mix(bytes[i]);
  return h;
}

}  // namespace brisel
