// brisel tokenize / detokenize: the vocabulary of a model applied to text or ids.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "model/tarn_container.h"
#include "tokenizer/tokenizer.h"

namespace brisel {
namespace {

// The vocabulary of the model file: the first blob, checked against the model's logit count.
std::optional<Tokenizer> model_tokenizer(const std::string& path) {
  // Holds the whole image: the parsed views are read from these bytes below, so they must stay
  // alive until the tokenizer has been loaded.
  std::vector<uint8_t> bytes;
  std::string error;
  if (!read_file_or_report(path, bytes)) {
    return std::nullopt;
  }
  std::optional<ParsedImage> parsed = parse_image(bytes.data(), bytes.size(), &error);
  if (parsed) {
    const ModelConfig& c = parsed->config;
    // A tokenizer_vocab of 0 means one piece per embedding row, so the count falls back to
    // vocab_rows.
    const uint32_t expected = c.tokenizer_vocab != 0 ? c.tokenizer_vocab : c.vocab_rows;
    for (const TensorView& v : parsed->views) {
      if (v.kind != TensorKind::Blob) continue;
      if (auto t = Tokenizer::load(v.data, v.size, expected)) return t;
      // Only the first blob is tried. When it does not load, the search ends here instead of
      // trying a later blob as a vocabulary.
      break;
    }
    error = "no valid tokenizer section";
  }
  std::fprintf(stderr, "brisel: %s: %s\n", path.c_str(), error.c_str());
  return std::nullopt;
}

}  // namespace

// Returns 2 for bad usage, 1 when no tokenizer can be had and 0 after printing. Options and text
// may come in any order. An argument that matches no option becomes the text, even if it starts
// with dashes.
int run_tokenize(const std::vector<std::string>& args) {
  std::string model, text;
  bool prefix = true, pieces = false, have_text = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model" && i + 1 < args.size()) {
      model = args[++i];
    } else if (args[i] == "--no-prefix") {
      prefix = false;
    } else if (args[i] == "--pieces") {
      pieces = true;
    } else if (!have_text) {
      text = args[i];
      have_text = true;
    } else {
      // A second free argument reuses the missing-text case: after "a b" the flag is false again,
      // so the usage is printed and text with spaces has to be quoted.
      have_text = false;
      break;
    }
  }
  if (model.empty() || !have_text) {
    std::fputs("usage: brisel tokenize --model FILE [--no-prefix] [--pieces] TEXT\n", stderr);
    return 2;
  }
  std::optional<Tokenizer> tokenizer = model_tokenizer(model);
  if (!tokenizer) return 1;
  std::vector<int32_t> ids = tokenizer->encode(text, prefix);
  std::string line;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) line += ' ';
    line += std::to_string(ids[i]);
  }
  std::printf("%s\n", line.c_str());
  if (pieces) {
    line.clear();
    // The pieces follow the order of the ids above, as the vocabulary stores them and not as
    // decoded text.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) line += ' ';
      line += tokenizer->stored_text(ids[i]);
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int run_detokenize(const std::vector<std::string>& args) {
  std::string model;
  std::vector<int32_t> ids;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model" && i + 1 < args.size()) {
      model = args[++i];
      continue;
    }
    int32_t id = 0;
    const std::string& a = args[i];
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), id);
    // The whole argument must be one int32: "12x" stops at the x, an empty argument has no digits
    // and 99999999999 is out of range. A final --model without a value also lands here and fails.
    if (ec != std::errc() || end != a.data() + a.size()) {
      // An empty model path sends a bad id to the usage message below.
      model.clear();
      break;
    }
    ids.push_back(id);
  }
  if (model.empty()) {
    std::fputs("usage: brisel detokenize --model FILE ID...\n", stderr);
    return 2;
  }
  std::optional<Tokenizer> tokenizer = model_tokenizer(model);
  if (!tokenizer) return 1;
  std::string text = tokenizer->decode(ids);
  // Written by length, because decoded text may hold zero bytes, at which a %s would stop.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace brisel
