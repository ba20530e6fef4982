// brisel inspect FILE: the header, codebook, tensor table, probe heads and tokenizer of a
// model as JSON, or why the library refuses it.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "cli/pretty_json.h"
#include "model/model.h"
#include "model/tarn_layout.h"

namespace brisel {
namespace {

// Builds one JSON document about a loaded model and prints it in a single call at the end.
// run_inspect reads the file, loads the model and adds one section from each helper; the helpers
// only read the model and do not depend on one another. A file that cannot be loaded still gives a
// document on standard output, holding the error in place of the sections, with exit code 1. The
// header section comes mostly from a table of names and values, so a further plain integer field
// needs only a new row.
JsonValue header_json(const ModelConfig& c) {
  JsonValue h = json_object();
  const std::pair<const char*, uint64_t> words[] = {
      {"tensor_count", c.tensor_count},
      {"codebook_words", c.codebook_words},
      {"kv_position_cap", c.kv_position_cap},
      {"kv_code_bits", c.kv_code_bits},
      {"vocab_rows", c.vocab_rows},
      {"tokenizer_vocab", c.tokenizer_vocab},
      {"d_model", c.d_model},
      {"n_heads", c.n_heads},
      {"n_kv_heads", c.n_kv_heads},
      {"n_layers", c.n_layers},
      {"head_dim", c.head_dim},
      {"v_head_dim", c.v_head_dim},
      {"max_positions", c.max_positions},
      {"mixer_width", c.mixer_width},
      {"n_streams", c.n_streams},
      {"window", c.window},
      {"global_layer_mask", c.global_layer_mask},
      {"qkv_conv_taps", c.qkv_conv_taps},
      {"memory_buckets", c.memory_buckets},
      {"memory_width", c.memory_width},
      {"memory_heads", c.memory_heads},
      {"memory_conv_taps", c.memory_conv_taps},
      {"memory_conv_dilation", c.memory_conv_dilation},
      {"memory_seed_stride", c.memory_seed_stride},
      {"memory_orders", c.memory_orders},
      {"memory_modules", c.memory_modules},
  };
  // The tag is fixed text here and is not read from the configuration.
  add_member(h, "tag", json_string("0x05E12A84"));
  for (const auto& [name, value] : words) add_member(h, name, json_integer(value));
  JsonValue ngram = json_array();
  for (uint32_t n : c.memory_ngram_len) ngram.items.push_back(json_integer(n));
  add_member(h, "memory_ngram_len", std::move(ngram));
  JsonValue layers = json_array();
  for (uint32_t l : c.memory_layers) layers.items.push_back(json_integer(l));
  add_member(h, "memory_layers", std::move(layers));
  add_member(h, "rope_base", json_number(c.rope_base));
  return h;
}

// Splits the flat codebook into its three books. Each entry below pairs a start index with a level
// count, and the count is 2 to the power of the bit width: 4, 8 and 16 levels for 2, 3 and 4 bits.
JsonValue codebook_json(const std::array<float, kCodebookWords>& codebook) {
  JsonValue out = json_object();
  const std::pair<const char*, std::pair<int, int>> books[] = {{"2bit", {kCodebookStart2, 4}},
                                                               {"3bit", {kCodebookStart3, 8}},
                                                               {"4bit", {kCodebookStart4, 16}}};
  for (const auto& [name, range] : books) {
    JsonValue levels = json_array();
    for (int i = 0; i < range.second; ++i)
      levels.items.push_back(json_number(codebook[range.first + i]));
    add_member(out, name, std::move(levels));
  }
  return out;
}

const char* kind_name(TensorKind kind) {
  // With no default case, a compiler that checks switches over enumerations can point out a kind
  // that is not handled. The "?" after the switch is for values outside the four cases.
  switch (kind) {
    case TensorKind::Half:
      return "half";
    case TensorKind::Word:
      return "word";
    case TensorKind::Quant:
      return "quant";
    case TensorKind::Blob:
      return "blob";
  }
  return "?";
}

// Joins two lists by position: what is stored comes from views[i], while role and layer come from
// specs[i] of the layout that the configuration implies. A view has no role of its own here, so
// the two orders must agree.
JsonValue tensors_json(const Model& model) {
  const std::vector<TensorView>& views = model.views();
  std::vector<TensorSpec> specs = expected_layout(model.config());
  JsonValue out = json_array();
  for (size_t i = 0; i < views.size(); ++i) {
    const TensorView& v = views[i];
    JsonValue t = json_object();
    add_member(t, "index", json_integer(i));
    add_member(t, "kind", json_string(kind_name(v.kind)));
    JsonValue shape = json_array();
    for (uint32_t d = 0; d < v.ndim; ++d) shape.items.push_back(json_integer(v.dims[d]));
    add_member(t, "shape", std::move(shape));
    // Only quantised tensors have a code width to show; the others get null, so the key is there
    // for each tensor.
    add_member(t, "code_width",
               v.kind == TensorKind::Quant ? json_integer(v.code_width) : json_null());
    add_member(t, "offset", json_integer(v.offset));
    add_member(t, "size", json_integer(v.size));
    // Keeps the index inside specs if the layout is shorter than the table. A tensor past its end
    // is listed without role and layer.
    if (i < specs.size()) {
      add_member(t, "role", json_string(role_name(specs[i].role)));
      add_member(t, "layer", json_integer(specs[i].layer));
    }
    out.items.push_back(std::move(t));
  }
  return out;
}

JsonValue heads_json(const Model& model) {
  JsonValue out = json_object();
  // The order must match the indices of model.heads().heads, as k selects from both.
  const char* names[] = {"embedding", "score", "three_way"};
  for (int k = 0; k < 3; ++k) {
    const auto& head = model.heads().heads[k];
    if (!head) {
      // A missing head is written as null, so all three keys appear whatever the model holds.
      add_member(out, names[k], json_null());
      continue;
    }
    JsonValue h = json_object();
    add_member(h, "first_tensor", json_integer(head->first));
    add_member(h, "tensors", json_integer(head->tensor_count));
    add_member(h, "sources", json_integer(head->sources));
    add_member(h, "channels", json_integer(head->channels));
    add_member(h, "queries", json_integer(head->queries));
    add_member(h, "outputs", json_integer(head->outputs));
    add_member(out, names[k], std::move(h));
  }
  return out;
}

JsonValue tokenizer_json(const Model& model) {
  const Tokenizer& t = model.tokenizer();
  JsonValue out = json_object();
  add_member(out, "pieces", json_integer(static_cast<uint64_t>(t.piece_count())));
  add_member(out, "bos_id", json_integer(static_cast<uint64_t>(t.bos_id())));
  add_member(out, "eos_id", json_integer(static_cast<uint64_t>(t.eos_id())));
  add_member(out, "unk_id", json_integer(static_cast<uint64_t>(t.unk_id())));
  add_member(out, "reserved_id", json_integer(static_cast<uint64_t>(t.reserved_id())));
  add_member(out, "add_dummy_prefix", json_bool(t.add_dummy_prefix()));
  add_member(out, "byte_fallback", json_bool(t.byte_fallback()));
  uint64_t counts[5] = {};
  JsonValue literals = json_array();
  // One walk over the ids does both jobs: it counts the pieces by type and collects the stored
  // text of the literal ones.
  for (int32_t id = 0; id < t.piece_count(); ++id) {
    const auto type = static_cast<uint8_t>(t.type(id));
    // Codes 0 to 4 have a counter. The test keeps a larger code from writing past the array, and
    // such a piece adds to pieces but to none of the type counts.
    if (type < 5) ++counts[type];
    if (t.type(id) == PieceType::Literal)
      literals.items.push_back(json_string(std::string(t.stored_text(id))));
  }
  JsonValue types = json_object();
  add_member(types, "normal", json_integer(counts[0]));
  // Two codes share this entry: 3 pieces of code 1 and 2 of code 2 are shown as 5. The indices
  // used here rely on the numeric values of PieceType, so renumbering it would mix up the names.
  add_member(types, "silent", json_integer(counts[1] + counts[2]));
  add_member(types, "literal", json_integer(counts[3]));
  add_member(types, "byte", json_integer(counts[4]));
  add_member(out, "types", std::move(types));
  add_member(out, "literals", std::move(literals));
  return out;
}

}  // namespace

int run_inspect(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: brisel inspect FILE\n", stderr);
    return 2;
  }
  std::vector<uint8_t> bytes;
  if (!read_file_or_report(args[0], bytes)) {
    return 1;
  }
  // Started before loading, so that the report on a refused file also gives its name and size.
  JsonValue doc = json_object();
  add_member(doc, "file", json_string(args[0]));
  add_member(doc, "bytes", json_integer(bytes.size()));
  std::string why;
  std::unique_ptr<Model> model;
  // A file of 11 bytes or fewer is not handed to the loader at all. The model then stays null and
  // shares the branch below with a failed load, but why stays empty, so its report has a different
  // load_error and no reason.
  if (bytes.size() > 11) model = Model::load(bytes.data(), bytes.size(), &why);
  if (!model) {
    add_member(
        doc, "load_error",
        json_string(bytes.size() > 11 ? "failed to load .tarn model" : "invalid .tarn model"));
    if (!why.empty()) add_member(doc, "reason", json_string(why));
    std::fputs(pretty_json(doc).c_str(), stdout);
    return 1;
  }
  add_member(doc, "header", header_json(model->config()));
  add_member(doc, "codebook", codebook_json(model->codebook()));
  add_member(doc, "tensors", tensors_json(*model));
  add_member(doc, "heads", heads_json(*model));
  add_member(doc, "tokenizer", tokenizer_json(*model));
  std::fputs(pretty_json(doc).c_str(), stdout);
  return 0;
}

}  // namespace brisel
