// brisel logprobs: the engine's own token log-probabilities, logits, observer rows and probe
// head outputs for given token sequences, for checking a re-implementation of the network
// (the PyTorch twin) against the engine value for value.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "cli/line_reader.h"
#include "cli/teacher_forced_run.h"
#include "inference/forward.h"
#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "json/number_text.h"
#include "model/model.h"
#include "probes/embedding.h"

namespace brisel {
namespace {

// Scores id sequences read as JSON lines and prints one JSON result for each, with raw floats
// going to two optional side files. run_logprobs loads the model, checks each line with read_ids
// and hands the ids to LineScorer, whose forced run passes each position's logits to a sink before
// heads_text makes the side runs. A bad line is reported and skipped, but a failed run ends the
// loop, since the side files may then hold part of a sequence. They get their final names only
// after the loop ends without a run or read failure.
constexpr const char* kLogprobsUsage =
    "usage: brisel logprobs --model FILE [--top K] [--logits-out F] [--hidden-out F] "
    "[IN.jsonl]\n"
    "  Reads lines holding \"ids\": [...] (brisel render's output as it is; other members\n"
    "  are ignored; standard input without a file) and runs each sequence through the model\n"
    "  from position 0 on a fresh cache, one position at a time as the engine decodes.\n"
    "  Prints per line {\"line\": N, \"tokens\": n, \"logprobs\": [n - 1 values: the log\n"
    "  probability at position t of the id at t + 1, full softmax, double precision],\n"
    "  \"top\": [per position the K best [id, logprob]] (with --top), \"heads\": {\"embedding\",\n"
    "  \"score\", \"three_way\", \"three_way_thresholds\"} (those the model has, from side runs\n"
    "  over the whole sequence)}.\n"
    "  --logits-out F  float32 little-endian logits, [n][V] per line, lines one after another\n"
    "                  (V = tokenizer_vocab, or vocab_rows when that is 0)\n"
    "  --hidden-out F  float32 little-endian observer rows, [n_layers + 1][n][d_model] per\n"
    "                  line: the scaled embedding rows, then each layer's output rows\n"
    "  Both files are written under a temporary name and renamed when the run ends. A bad\n"
    "  line is reported as \"line N: reason\" on standard error and skipped (exit code 1).\n";

// An empty path means the option was not given, an empty input means standard input, and a top of
// 0 means no top lists.
struct Options {
  std::string model, input, logits_out, hidden_out;
  int64_t top = 0;
};

// A value flag matches only when another argument follows, so a trailing --model falls through to
// the "--" test and is refused. So is a second input file, while a repeated flag keeps its last
// value.
bool parse_options(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--model" && has_value) {
      o.model = args[++i];
    } else if (a == "--logits-out" && has_value) {
      o.logits_out = args[++i];
    } else if (a == "--hidden-out" && has_value) {
      o.hidden_out = args[++i];
    } else if (a == "--top" && has_value) {
      const std::string& v = args[++i];
      // Nine digits at most, so the largest value is 999999999 and std::stoll cannot throw. Zero
      // is refused below, which leaves 0 in Options to mean that the flag was absent.
      if (v.empty() || v.size() > 9 ||
          !std::all_of(v.begin(), v.end(), [](char c) { return is_ascii_digit(c); })) {
        return false;
      }
      o.top = std::stoll(v);
      if (o.top <= 0) return false;
    } else if (a.starts_with("--") || !o.input.empty()) {
      return false;
    } else {
      o.input = a;
    }
  }
  return !o.model.empty();
}

// A binary output written under a temporary name beside its path and renamed by finish(), so
// that an interrupted run never leaves a partial file under the name asked for.
class OutputFile {
 public:
  // Covers the early returns too. temp_ is non-empty only while there is a temporary not yet
  // renamed, so nothing is removed after a successful finish().
  ~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!temp_.empty()) std::remove(temp_.c_str());
  }
  bool open(const std::string& path) {
    path_ = path;
    std::random_device random;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()));
    temp_ = path + suffix;
    file_ = std::fopen(temp_.c_str(), "wb");
    // Forgetting the name keeps the destructor from removing a file this object did not create.
    if (file_ == nullptr) temp_.clear();
    return file_ != nullptr;
  }
  bool is_open() const { return file_ != nullptr; }
  bool write(const float* values, size_t count) {
    // The file is little-endian on any host, so a big-endian one sends the low byte first: 1.0f,
    // with the bits 0x3F800000, goes out as 00 00 80 3F.
    if constexpr (std::endian::native == std::endian::big) {
      for (size_t i = 0; i < count; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
        const uint8_t bytes[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16),
                                  uint8_t(bits >> 24)};
        ok_ = ok_ && std::fwrite(bytes, 1, 4, file_) == 4;
      }
    } else {
      // ok_ stays false after one short write: later writes are skipped and finish() refuses to
      // rename.
      ok_ = ok_ && std::fwrite(values, sizeof(float), count, file_) == count;
    }
    return ok_;
  }
  // Closes and renames; false (and no file under the path) on any write failure.
  bool finish() {
    // The file must be open here. fclose flushes what stdio still buffers, so a full disk may show
    // up only now, and its result has to be known before the rename.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok_ || !closed || std::rename(temp_.c_str(), path_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_, temp_;
  bool ok_ = true;
};

std::string number_text(double v, int digits) {
  // JSON has no form for infinity or NaN, so these print as null and the line stays parseable.
  return std::isfinite(v) ? format_general(v, digits) : "null";
}

// The ids of a line, or false with `error` set. Out-of-range ids are refused with their text.
bool read_ids(const JsonValue& line, uint32_t vocab, int64_t limit, std::vector<int32_t>& ids,
              std::string& error) {
  if (line.kind != JsonKind::Object) {
    error = line.kind == JsonKind::Invalid ? "not valid JSON" : "not a JSON object";
    return false;
  }
  const JsonValue* list = find_member(line, "ids");
  if (list == nullptr || list->kind != JsonKind::Array || list->items.empty()) {
    error = list == nullptr                 ? "missing \"ids\""
            : list->kind != JsonKind::Array ? "\"ids\" must be an array"
                                            : "\"ids\" is empty";
    return false;
  }
  // The sequence has to fit the model's positions, so its length is checked before any id is
  // converted.
  if (static_cast<int64_t>(list->items.size()) > limit) {
    error = std::to_string(list->items.size()) + " ids, more than the model's position limit of " +
            std::to_string(limit);
    return false;
  }
  ids.clear();
  for (size_t p = 0; p < list->items.size(); ++p) {
    const JsonValue& item = list->items[p];
    const std::string& t = item.text;
    const bool negative = !t.empty() && t[0] == '-';
    // The test is on the number's text and not its value, so 5.0 and 1e3 are refused although both
    // are whole numbers. The size test refuses a minus sign with no digits.
    const bool integer = item.kind == JsonKind::Number && t.size() > (negative ? 1u : 0u) &&
                         std::all_of(t.begin() + (negative ? 1 : 0), t.end(), is_ascii_digit);
    if (!integer) {
      error = std::string("the id at position ") + std::to_string(p) + " is not an integer";
      return false;
    }
    // Ten digits are enough for any 32-bit vocabulary size (4294967295 has ten) and cannot
    // overflow int64_t. Longer text is not parsed and counts as out of range, as does anything
    // with a minus sign, even -0.
    const bool short_enough = t.size() - (negative ? 1 : 0) <= 10;
    const int64_t value = short_enough ? std::stoll(t) : -1;
    if (negative || !short_enough || value >= vocab) {
      error = std::string("id ") + t + " at position " + std::to_string(p) +
              " is outside the vocabulary";
      return false;
    }
    ids.push_back(static_cast<int32_t>(value));
  }
  return true;
}

// Log-softmax terms of one position, in double precision over every logit.
struct LogSoftmax {
  double log_total = 0.0;  // max + log(sum of exp(logit - max))
  // Subtracting the maximum first keeps exp in range. Logits 1000 and 999 become 0 and -1, their
  // exponentials sum to about 1.3679, and log_total is about 1000.3133; exp(1000) itself would
  // overflow a double. The two log-probabilities are then about -0.3133 and -1.3133.
  explicit LogSoftmax(const std::vector<float>& logits) {
    double max = -INFINITY;
    for (float l : logits) max = std::max(max, double{l});
    double sum = 0.0;
    for (float l : logits) sum += std::exp(double{l} - max);
    log_total = max + std::log(sum);
  }
  // The logits must be the ones the constructor saw, since only their total is kept here.
  double of(const std::vector<float>& logits, int32_t id) const {
    return double{logits[static_cast<size_t>(id)]} - log_total;
  }
};

void append_floats(const std::vector<float>& v, std::string& out) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    // Nine significant digits tell any two floats apart; the log-probabilities are doubles and ask
    // for 17.
    out += number_text(v[i], 9);
  }
  out += ']';
}

// The probe heads after the whole sequence, each from its own side run as the engine makes.
std::string heads_text(Model& model, Forward& forward, const std::vector<int32_t>& ids) {
  std::string out = "{";
  auto key = [&](const char* name) {
    // Text longer than the opening brace means a member is already there, so a comma is due.
    if (out.size() > 1) out += ',';
    out += "\"";
    out += name;
    out += "\":";
  };
  // A head the model lacks leaves its key out, so a model with none of them gives {}.
  if (embedding_dimension(model) > 0) {
    key("embedding");
    append_floats(embed_tokens(model, forward, ids), out);
  }
  if (model.probe_head(HeadCode::Score) != nullptr) {
    key("score");
    out += number_text(score_probability(model, forward, ids), 9);
  }
  if (const auto p = three_way_side_run(model, forward, ids)) {
    key("three_way");
    append_floats(std::vector<float>(p->begin(), p->end()), out);
  }
  if (const auto t = three_way_thresholds(model)) {
    key("three_way_thresholds");
    append_floats(std::vector<float>(t->begin(), t->end()), out);
  }
  return out + "}";
}

// Holds references, so the model, the options and both output files must outlive it. top_ and
// order_ are scratch space kept between calls to avoid allocating afresh at each position.
class LineScorer {
 public:
  LineScorer(Model& model, const Options& options, OutputFile& logits_out, OutputFile& hidden_out)
      : model_(model), options_(options), logits_out_(logits_out), hidden_out_(hidden_out) {}

  // False when the run itself failed (the output files are then unusable).
  bool score(uint64_t number, const std::vector<int32_t>& ids, std::string& out);

 private:
  void append_top(const std::vector<float>& logits, const LogSoftmax& softmax);

  Model& model_;
  const Options& options_;
  OutputFile& logits_out_;
  OutputFile& hidden_out_;
  std::string top_;
  std::vector<int32_t> order_;
};

void LineScorer::append_top(const std::vector<float>& logits, const LogSoftmax& softmax) {
  // A K above the vocabulary size is cut to it, as partial_sort may not be given a middle past the
  // end.
  const size_t k = std::min<size_t>(static_cast<size_t>(options_.top), logits.size());
  order_.resize(logits.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int32_t>(i);
  // Only the first k places are put in order, which is cheaper than sorting the whole vocabulary
  // at each position. Logits 2, 5, 5, 1 with K = 2 give the ids 1 and 2.
  std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(k), order_.end(),
                    [&](int32_t a, int32_t b) {
                      const float la = logits[static_cast<size_t>(a)];
                      const float lb = logits[static_cast<size_t>(b)];
                      // Equal logits go to the lower id, so the output does not depend on how the
                      // sort treats ties.
                      return la != lb ? la > lb : a < b;
                    });
  // score() starts top_ as a single bracket, so a longer text means an earlier position was
  // written.
  top_ += top_.size() > 1 ? ",[" : "[";
  for (size_t i = 0; i < k; ++i) {
    if (i > 0) top_ += ',';
    top_ += '[';
    top_ += std::to_string(order_[i]);
    top_ += ',';
    top_ += number_text(softmax.of(logits, order_[i]), 17);
    top_ += ']';
  }
  top_ += ']';
}

// The forced run comes first and fills logprobs and top_ through the sink; the result line is put
// together only when that run and its file writes have succeeded. On false, out still holds what
// the caller passed in and must not be printed.
bool LineScorer::score(uint64_t number, const std::vector<int32_t>& ids, std::string& out) {
  std::string logprobs = "[";
  top_.assign(1, '[');
  bool written = true;
  auto sink = [&](int32_t p, const std::vector<float>& logits) {
    const LogSoftmax softmax(logits);
    // The last position has no next id to score. Four ids give three log-probabilities but four
    // top lists and four rows of logits; a single id gives an empty logprobs array.
    if (static_cast<size_t>(p) + 1 < ids.size()) {
      if (p > 0) logprobs += ',';
      logprobs += number_text(softmax.of(logits, ids[static_cast<size_t>(p) + 1]), 17);
    }
    if (options_.top > 0) append_top(logits, softmax);
    // The sink returns nothing, so a failed write is only remembered here and acted on once the
    // run is over.
    if (logits_out_.is_open()) written = logits_out_.write(logits.data(), logits.size()) && written;
  };
  TeacherForcedRun run(model_);
  // Hidden rows are asked for only when there is a file to take them. They are written in one
  // piece after the run, unlike the logits, which go out position by position.
  if (!run.run(ids, hidden_out_.is_open(), sink)) return false;
  if (hidden_out_.is_open())
    written = hidden_out_.write(run.hidden().data(), run.hidden().size()) && written;
  if (!written) return false;
  Forward forward(model_);
  out.clear();
  out += "{\"line\":";
  out += std::to_string(number);
  out += ",\"tokens\":";
  out += std::to_string(ids.size());
  out += ",\"logprobs\":";
  out += logprobs;
  out += ']';
  if (options_.top > 0) {
    out += ",\"top\":";
    out += top_;
    out += ']';
  }
  out += ",\"heads\":";
  out += heads_text(model_, forward, ids);
  out += "}\n";
  return true;
}

}  // namespace

int run_logprobs(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kLogprobsUsage, stdout);
    return 0;
  }
  Options options;
  if (!parse_options(args, options)) {
    std::fputs(kLogprobsUsage, stderr);
    return 2;
  }
  std::vector<uint8_t> image;
  if (!read_file_or_report(options.model, image)) return 1;
  std::string why;
  std::unique_ptr<Model> model = Model::load(image.data(), image.size(), &why);
  if (!model) {
    std::fprintf(stderr, "brisel: %s: %s\n", options.model.c_str(), why.c_str());
    return 1;
  }
  image = {};
  OutputFile logits_out, hidden_out;
  for (auto [path, file] :
       {std::pair{&options.logits_out, &logits_out}, std::pair{&options.hidden_out, &hidden_out}}) {
    // Both temporaries are opened before any input is read, so a path that cannot be written is
    // reported before time is spent on scoring.
    if (!path->empty() && !file->open(*path)) {
      std::fprintf(stderr, "brisel: cannot write beside %s\n", path->c_str());
      return 1;
    }
  }
  std::FILE* in = stdin;
  if (!options.input.empty() && (in = std::fopen(options.input.c_str(), "rb")) == nullptr) {
    std::fprintf(stderr, "brisel: cannot open %s\n", options.input.c_str());
    return 1;
  }

  const ModelConfig& config = model->config();
  // Ids are checked against the tokenizer's vocabulary if it has a size, otherwise against the
  // embedding rows.
  const uint32_t vocab = config.tokenizer_vocab != 0 ? config.tokenizer_vocab : config.vocab_rows;
  LineScorer scorer(*model, options, logits_out, hidden_out);
  LineReader reader(in, kMaxLineBytes);
  std::string line, out, error;
  std::vector<int32_t> ids;
  bool too_long = false, any_failed = false, run_failed = false;
  // run_failed is tested first, so no further line is read after a failed run.
  while (!run_failed && reader.next(line, too_long)) {
    // This test must come before the one for blank lines: an overlong line comes back empty, and
    // all_of on an empty line is true, so it would be skipped without a report.
    if (too_long) {
      error = std::string("longer than ") + std::to_string(kMaxLineBytes) + " bytes";
    } else if (std::all_of(line.begin(), line.end(), is_json_space)) {
      // Blank lines give no output but still count in reader.number(), so reported numbers match
      // the input.
      continue;
    } else if (read_ids(parse_json(line), vocab, config.max_positions, ids, error)) {
      try {
        run_failed = !scorer.score(reader.number(), ids, out);
      } catch (const std::bad_alloc&) {
        // Running out of memory is treated as a failed run, so the shared cleanup below drops the
        // side files.
        run_failed = true;
      }
      if (!run_failed) {
        // The text is complete by now, so a sequence that fails leaves no partial line from here
        // on standard output.
        std::fwrite(out.data(), 1, out.size(), stdout);
        continue;
      }
      error = "the run failed (out of memory, or an output file could not be written)";
    }
    std::fprintf(stderr, "line %llu: %s\n", static_cast<unsigned long long>(reader.number()),
                 error.c_str());
    any_failed = true;
  }
  // Taken before the close, because failed() asks the stream itself.
  const bool read_failed = reader.failed();
  if (in != stdin) std::fclose(in);
  if (read_failed) std::fprintf(stderr, "brisel: read error on the input\n");
  for (OutputFile* file : {&logits_out, &hidden_out}) {
    // The order of the tests matters: after a failed run or read, finish() is not called and the
    // destructor removes the temporary. Skipped lines do not prevent the rename, and the files
    // then hold only the sequences that were scored.
    if (file->is_open() && (run_failed || read_failed || !file->finish())) {
      if (!run_failed && !read_failed) {
        std::fprintf(stderr, "brisel: could not write %s\n", file->path().c_str());
      }
      any_failed = true;
    }
  }
  // The flush comes first because buffered output may fail only at this point. One skipped line is
  // enough for exit code 1, even when the other results were printed.
  return std::fflush(stdout) == 0 && !any_failed && !read_failed ? 0 : 1;
}

}  // namespace brisel
