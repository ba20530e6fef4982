// brisel embed: the embedding of a text through the library's own export, as a JSON array.

#include <cstdio>
#include <string>
#include <vector>

#include "brisel.h"
#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "json/number_text.h"

namespace brisel {
namespace {

// Prints the embedding of one text as a JSON array on standard output. run_embed takes a model
// file and a single text, loads the model into the library, asks for the vector's length, then
// fetches and formats the vector. Errors go to standard error, so standard output holds only the
// array or the help.
constexpr const char* kEmbedUsage =
    "usage: brisel embed --model FILE TEXT\n"
    "  prints the L2-normalised embedding of TEXT as a JSON array of floats\n";

}  // namespace

int run_embed(const std::vector<std::string>& args) {
  std::string model, text;
  bool have_text = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kEmbedUsage, stdout);
      return 0;
    }
    if (args[i] == "--model" && i + 1 < args.size()) {
      model = args[++i];
    } else if (!have_text) {
      text = args[i];
      have_text = true;
    } else {
      // A second text clears the flag, which sends surplus arguments to the same usage error as a
      // missing text.
      have_text = false;
      break;
    }
  }
  if (model.empty() || !have_text) {
    std::fputs(kEmbedUsage, stderr);
    return 2;
  }
  std::vector<uint8_t> image;
  if (!read_file_or_report(model, image)) {
    return 1;
  }
  if (brisel_load(image.data(), image.size()) != 0) {
    std::fprintf(stderr, "brisel: %s: %s\n", model.c_str(), brisel_last_error());
    return 1;
  }
  // The call without a buffer only asks for the dimension, which sizes the vector for the second
  // call.
  const int32_t dimension = brisel_embed(text.c_str(), nullptr, 0);
  std::vector<float> vector(dimension > 0 ? dimension : 0);
  // With a dimension of zero or less the || skips the second call; otherwise that call must report
  // the same length.
  if (dimension <= 0 || brisel_embed(text.c_str(), vector.data(), dimension) != dimension) {
    std::fprintf(stderr, "brisel: %s\n", brisel_last_error());
    return 1;
  }
  std::string out = "[";
  for (size_t i = 0; i < vector.size(); ++i) {
    // The comma goes before each value except the first, because JSON allows none before the
    // closing bracket.
    if (i > 0) out += ',';
    out += format_general(vector[i], 9);
  }
  out += "]\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace brisel
