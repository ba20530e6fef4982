// brisel gen: writes a synthetic model from a named configuration or a JSON file.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "model_writer/synthetic_model.h"

namespace brisel {
namespace {

// Turns a configuration and a seed into a model image in memory, then writes that image to one
// file. run_gen parses the flags, and load_spec resolves the configuration, first as a built-in
// name and then as the path of a JSON file. Usage mistakes exit with 2 before anything is read;
// failures in loading, generating or writing fill one shared error string and exit with 1.
constexpr const char* kGenUsage =
    "usage: brisel gen --config NAME|FILE --seed N --out FILE\n"
    "  NAME is tiny, full or bench; FILE is a JSON configuration\n";

std::optional<SyntheticSpec> load_spec(const std::string& config, std::string& error) {
  // A built-in name wins, so a file that has the same name is not opened under it.
  if (std::optional<SyntheticSpec> named = named_spec(config)) return named;
  std::vector<uint8_t> bytes;
  if (!read_file(config, bytes, error)) {
    error = "no configuration named '" + config + "' and " + error;
    return std::nullopt;
  }
  std::string text(bytes.begin(), bytes.end());
  std::optional<SyntheticSpec> spec = spec_from_json(text, &error);
  if (!spec) error = config + ": " + error;
  return spec;
}

}  // namespace

int run_gen(const std::vector<std::string>& args) {
  std::string config, out, seed_text = "0";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Each flag takes a value, so a flag in last place is refused, which keeps args[++i] below in
    // range.
    if (i + 1 >= args.size() || (flag != "--config" && flag != "--seed" && flag != "--out")) {
      std::fputs(kGenUsage, stderr);
      return 2;
    }
    (flag == "--config" ? config : flag == "--seed" ? seed_text : out) = args[++i];
  }
  uint64_t seed = 0;
  // The end check after this refuses trailing text: "12x" parses as 12 but stops at the x. A minus
  // sign or a value above 64 bits sets ec.
  auto [end, ec] = std::from_chars(seed_text.data(), seed_text.data() + seed_text.size(), seed);
  if (config.empty() || out.empty() || ec != std::errc() ||
      end != seed_text.data() + seed_text.size()) {
    std::fputs(kGenUsage, stderr);
    return 2;
  }
  std::string error;
  std::optional<SyntheticSpec> spec = load_spec(config, error);
  if (!spec) {
    std::fprintf(stderr, "brisel: %s\n", error.c_str());
    return 1;
  }
  std::optional<std::vector<uint8_t>> image = generate_model(*spec, seed, &error);
  if (!image || !write_file(out, *image, error)) {
    std::fprintf(stderr, "brisel: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "brisel: wrote %s (%zu bytes)\n", out.c_str(), image->size());
  return 0;
}

}  // namespace brisel
