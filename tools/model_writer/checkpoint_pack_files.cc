// Packing from files: bounded reads of the inputs, then the image goes to a temporary file
// beside the output, is loaded back as the engine would load it, and only then takes the
// output's name, so a failed pack never leaves a partial or unchecked model behind.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "model/model.h"
#include "model_writer/checkpoint_packer.h"

namespace brisel {
namespace {

constexpr uint64_t kMaxConfigBytes = uint64_t{1} << 20;
// A piece list of the largest vocabulary the writer makes, with long pieces, stays far below.
constexpr uint64_t kMaxPieceListBytes = uint64_t{256} << 20;
constexpr size_t kReadChunk = size_t{1} << 20;

bool fail(std::string* message, std::string text) {
  if (message != nullptr) *message = std::move(text);
  return false;
}

// Closes the file when the scope ends.
struct FileCloser {
  std::FILE* file;
  ~FileCloser() {
    if (file != nullptr) std::fclose(file);
  }
};

// The whole file, refused when it holds more than `limit` bytes.
bool read_bounded(const std::string& path, uint64_t limit, std::vector<uint8_t>& bytes,
                  std::string* message) {
  bytes.clear();
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > limit) {
    return fail(message, path + ": " + std::to_string(size) + " bytes, above the limit of " +
                             std::to_string(limit));
  }
  FileCloser f{std::fopen(path.c_str(), "rb")};
  if (f.file == nullptr) return fail(message, path + ": " + std::strerror(errno));
  if (!ec) bytes.reserve(size);
  std::vector<uint8_t> chunk(kReadChunk);
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), f.file)) > 0) {
    if (n > limit - bytes.size()) {
      return fail(message, path + ": more than the limit of " + std::to_string(limit) + " bytes");
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
  }
  if (std::ferror(f.file) != 0) return fail(message, path + ": read error");
  return true;
}

std::string text_of(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A temporary file that is removed when the scope ends unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  bool rename_to(const std::string& target, std::string* message) {
    std::error_code ec;
    std::filesystem::rename(path_, target, ec);
    if (ec) return fail(message, target + ": " + ec.message());
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

// "<out>.tmp-<16 hex digits>", random so that two packs into one directory do not collide.
std::string temporary_name(const std::string& out) {
  std::random_device device;
  const uint64_t r = (uint64_t{device()} << 32) ^ device();
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
  return out + ".tmp-" + suffix;
}

// Creates the file (never opening an existing one) and writes every byte.
bool write_new_file(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string* message) {
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (file == nullptr) return fail(message, path + ": " + std::strerror(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fclose(file) == 0 && ok;
  return ok || fail(message, path + ": write error");
}

// The output must not be one of the inputs: the rename would replace the checkpoint.
bool output_is_not_an_input(const PackRequest& r, std::string* message) {
  for (const std::string* input : {&r.config_path, &r.weights_path, &r.vocab_path}) {
    std::error_code ec;
    if (!input->empty() && std::filesystem::equivalent(r.out_path, *input, ec)) {
      return fail(message, r.out_path + ": the output would replace an input");
    }
  }
  return true;
}

}  // namespace

std::optional<PackSummary> pack_checkpoint_files(const PackRequest& request, std::string* message) {
  if (!output_is_not_an_input(request, message)) return std::nullopt;
  std::vector<uint8_t> config;
  std::vector<uint8_t> vocab;
  if (!read_bounded(request.config_path, kMaxConfigBytes, config, message)) return std::nullopt;
  if (!request.vocab_path.empty() &&
      !read_bounded(request.vocab_path, kMaxPieceListBytes, vocab, message)) {
    return std::nullopt;
  }
  const std::string vocab_text = text_of(vocab);
  std::optional<std::string_view> piece_list;
  if (!request.vocab_path.empty()) piece_list = vocab_text;
  std::optional<SyntheticSpec> spec = pack_spec(text_of(config), piece_list, message);
  if (!spec) {
    if (message != nullptr) *message = request.config_path + ": " + *message;
    return std::nullopt;
  }
  spec->threads = request.threads;

  std::optional<std::vector<uint8_t>> image;
  {
    std::vector<uint8_t> weights;
    if (!read_bounded(request.weights_path, kMaxCheckpointBytes, weights, message)) {
      return std::nullopt;
    }
    image = pack_checkpoint(*spec, weights, message);
    if (!image) {
      if (message != nullptr) *message = request.weights_path + ": " + *message;
      return std::nullopt;
    }
  }
  PackSummary summary;
  summary.image_bytes = image->size();

  TemporaryFile temporary(temporary_name(request.out_path));
  if (!write_new_file(temporary.path(), *image, message)) return std::nullopt;
  image.reset();
  // What reached the disk is what the engine will read.
  std::vector<uint8_t> written;
  if (!read_bounded(temporary.path(), summary.image_bytes, written, message)) return std::nullopt;
  std::string why;
  const std::unique_ptr<Model> model = Model::load(written.data(), written.size(), &why, 1);
  if (model == nullptr || written.size() != summary.image_bytes) {
    fail(message, "the packed image does not load: " + (why.empty() ? "size changed" : why));
    return std::nullopt;
  }
  summary.tensor_count = model->views().size();
  if (!temporary.rename_to(request.out_path, message)) return std::nullopt;
  return summary;
}

}  // namespace brisel
