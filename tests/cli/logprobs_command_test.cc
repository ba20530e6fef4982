// brisel logprobs against the forward pass in this process: the logits it writes are the
// decode path's own, its log-probabilities follow from them, the last position agrees with a
// batched run_tokens, layer 0 of the observer rows is the scaled embedding, the heads are the
// side runs' outputs, and bad lines are reported by number while the others still print.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inference/forward.h"
#include "inference/kv_cache.h"
#include "json/json_parser.h"
#include "json/json_value.h"
#include "model/model.h"
#include "model_writer/synthetic_model.h"
#include "probes/embedding.h"
#include "support/cli_run.h"
#include "support/scratch_dir.h"

namespace brisel {
namespace {

// Runs the logprobs subcommand on JSON lines and compares what it prints and writes with values
// computed in this process. SetUp generates a small model, stores it for the program and loads it
// for the test, so both sides work from the same bytes. A test hands its lines to run(), reads the
// raw float files back with floats_of() and cuts the logits into rows of vocab() values. The
// expected log-probabilities are then worked out by log_probability() from those rows, which is
// why the rows themselves are first checked against decode steps.
class LogprobsCommand : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    const auto image = generate_model(*named_spec("tiny"), 5, &error);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use model_
    // without a null check.
    ASSERT_TRUE(image.has_value()) << error;
    model_path_ = scratch_.file("model.tarn");
    write_text_file(model_path_, std::string(image->begin(), image->end()));
    model_ = Model::load(image->data(), image->size());
    ASSERT_NE(model_, nullptr);
  }

  // Each call overwrites the same in.jsonl. The options are pasted in unquoted, ahead of the input
  // path, so a caller has to put quotes round any path inside them.
  CliResult run(const std::string& lines, const std::string& options) {
    const std::string in = scratch_.file("in.jsonl");
    write_text_file(in, lines);
    return run_brisel(scratch_,
                      "logprobs --model '" + model_path_ + "' " + options + " '" + in + "'");
  }

  // Takes the file as 32-bit floats in the host's byte order. The division rounds down, so 10
  // bytes would give 2 floats and the last 2 bytes would be dropped.
  std::vector<float> floats_of(const std::string& path) {
    const std::string bytes = read_text_file(path);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  }

  // The width of one logits row. A tokenizer_vocab of 0 means it is not set, and the number of
  // rows in the vocabulary table is used instead.
  uint32_t vocab() const {
    const ModelConfig& c = model_->config();
    return c.tokenizer_vocab != 0 ? c.tokenizer_vocab : c.vocab_rows;
  }

  ScratchDir scratch_;
  std::string model_path_;
  std::unique_ptr<Model> model_;
};

// Log-softmax of one id over a row of logits, by the textbook formula in long double.
double log_probability(const float* logits, size_t count, int32_t id) {
  // Subtracting the maximum keeps the exponents at or below 0, so std::exp cannot overflow, and
  // the largest logit adds exactly 1, so the sum is never 0. For logits {1, 3} and id 0 the sum is
  // e^-2 + 1 = 1.1353, and the result is 1 - 3 - ln 1.1353 = -2.1269. The row needs at least one
  // value, since logits[0] is read first.
  long double max = logits[0];
  for (size_t i = 1; i < count; ++i) max = std::max<long double>(max, logits[i]);
  long double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += std::exp(static_cast<long double>(logits[i]) - max);
  return static_cast<double>(logits[id] - max - std::log(sum));
}

TEST_F(LogprobsCommand, GivesTheEnginesLogitsRowsAndHeads) {
  // There are 35 ids, enough for the batched run below to need a second, shorter chunk. Some ids
  // repeat, 7 even in neighbouring positions, so a row must depend on its position and not just on
  // its id.
  const std::vector<int32_t> ids = {1,   4,    345, 17, 5,    2011, 90, 7,  7,   3999, 12, 250,
                                    6,   41,   600, 33, 1024, 8,    77, 5,  901, 44,   13, 2,
                                    100, 3000, 45,  46, 47,   48,   49, 50, 51,  52,   53};
  std::string list;
  for (int32_t id : ids) {
    if (!list.empty()) list += ',';
    list += std::to_string(id);
  }
  // Render's output line as it is: the other members are ignored.
  const std::string line = "{\"line\":1,\"ids\":[" + list + "],\"mask\":[0],\"prefix\":1}\n";
  const std::string logits_path = scratch_.file("logits.f32");
  const std::string hidden_path = scratch_.file("hidden.f32");
  const CliResult r =
      run(line, "--top 3 --logits-out '" + logits_path + "' --hidden-out '" + hidden_path + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One input line gives one output object, so the whole standard output can be parsed as a single
  // JSON value.
  const JsonValue out = parse_json(r.out);
  ASSERT_EQ(out.kind, JsonKind::Object) << r.out;
  EXPECT_EQ(find_member(out, "tokens")->text, std::to_string(ids.size()));

  const size_t n = ids.size(), v = vocab(), d = model_->config().d_model;
  const std::vector<float> logits = floats_of(logits_path);
  // The file holds n rows of v floats, with position p starting at p * v. The size is checked
  // before the pointer arithmetic below relies on it.
  ASSERT_EQ(logits.size(), n * v);

  // Every position's logits are those of the engine's decode steps from position 0.
  KvCache cache = make_cache(*model_);
  ASSERT_TRUE(cache.setup(static_cast<int32_t>(n), 0));
  Forward forward(*model_);
  std::vector<float> step;
  // The steps have to run in order from 0, because each one attends to the keys and values that
  // earlier steps left in the cache.
  for (size_t p = 0; p < n; ++p) {
    ASSERT_TRUE(forward.decode_step(cache, ids[p], static_cast<int32_t>(p), LogitsRequest::every(),
                                    step, nullptr));
    ASSERT_EQ(step.size(), v);
    // The comparison is bit for bit, with no tolerance: even 0.0 against -0.0 would fail.
    ASSERT_EQ(std::memcmp(step.data(), logits.data() + p * v, v * 4), 0) << "position " << p;
  }
  // The last position agrees with a batched run of the whole sequence (chunks of 32 and 3),
  // within the rounding in which the batched products differ from single rows.
  KvCache batched = make_cache(*model_);
  // The batched run gets a cache of its own, because the first one already holds all n positions.
  ASSERT_TRUE(batched.setup(static_cast<int32_t>(n), 0));
  std::vector<float> last;
  ASSERT_TRUE(forward.run_tokens(batched, 0, ids, LogitsRequest::every(), last));
  // The tolerance grows with the largest logit of the row: a largest magnitude of 15 allows a
  // difference of 0.03.
  float scale = 0.0f;
  for (float x : last) scale = std::max(scale, std::fabs(x));
  for (size_t i = 0; i < v; ++i) {
    ASSERT_NEAR(logits[(n - 1) * v + i], last[i], 2e-3f * scale) << "id " << i;
  }

  const JsonValue* logprobs = find_member(out, "logprobs");
  // Entry p scores the id at p + 1, so the first id has no score and the last position has nothing
  // to predict. That makes n - 1 entries here, against n entries in "top".
  ASSERT_EQ(logprobs->items.size(), n - 1);
  const JsonValue* top = find_member(out, "top");
  ASSERT_EQ(top->items.size(), n);
  for (size_t p = 0; p < n; ++p) {
    const float* row = logits.data() + p * v;
    if (p + 1 < n) {
      EXPECT_NEAR(std::stod(logprobs->items[p].text), log_probability(row, v, ids[p + 1]), 1e-9);
    }
    ASSERT_EQ(top->items[p].items.size(), 3u);
    // std::max_element returns the first of equal maxima, so on a tie the lowest id is expected.
    // Each "top" entry is a pair of id and log-probability, best first.
    const int32_t best = static_cast<int32_t>(std::max_element(row, row + v) - row);
    EXPECT_EQ(top->items[p].items[0].items[0].text, std::to_string(best));
    EXPECT_NEAR(std::stod(top->items[p].items[0].items[1].text), log_probability(row, v, best),
                1e-9);
  }

  // Observer rows: source 0 is each id's embedding row times the square root of d_model.
  const std::vector<float> hidden = floats_of(hidden_path);
  // The rows are grouped by source, n rows of d floats for each. Source 0 therefore fills the
  // first n * d values, and the index p * d + j below needs no further offset.
  ASSERT_EQ(hidden.size(), (model_->config().n_layers + 1) * n * d);
  std::vector<float> row(d);
  for (size_t p = 0; p < n; ++p) {
    model_->dequantize_row(0, static_cast<uint64_t>(ids[p]), row.data());
    for (size_t j = 0; j < d; ++j) {
      // Exact equality holds only if both sides do the same float arithmetic: a square root in
      // float, then one multiplication.
      ASSERT_EQ(hidden[p * d + j], row[j] * std::sqrt(static_cast<float>(d))) << p << "," << j;
    }
  }

  // The heads: side runs over the whole sequence.
  const JsonValue* heads = find_member(out, "heads");
  ASSERT_NE(heads, nullptr);
  const std::vector<float> embedding = embed_tokens(*model_, forward, ids);
  const JsonValue* e = find_member(*heads, "embedding");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->items.size(), embedding.size());
  for (size_t i = 0; i < embedding.size(); ++i) {
    EXPECT_NEAR(std::stod(e->items[i].text), embedding[i], 1e-7);
  }
  EXPECT_NEAR(std::stod(find_member(*heads, "score")->text),
              score_probability(*model_, forward, ids), 1e-7);
  const auto three_way = three_way_side_run(*model_, forward, ids);
  const auto thresholds = three_way_thresholds(*model_);
  // Both results must hold a value before the loop dereferences them.
  ASSERT_TRUE(three_way && thresholds);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(std::stod(find_member(*heads, "three_way")->items[i].text), (*three_way)[i], 1e-7);
    EXPECT_NEAR(std::stod(find_member(*heads, "three_way_thresholds")->items[i].text),
                (*thresholds)[i], 1e-7);
  }
}

TEST_F(LogprobsCommand, ReportsBadLinesAndPrintsTheRest) {
  // One leading id and 512 more make 513, just one over the limit.
  std::string too_many = "{\"ids\":[1";
  for (int i = 0; i < 512; ++i) too_many += ",9";
  too_many += "]}";
  struct Case {
    std::string line;
    std::string message;  // empty: a good line
  };
  // Positions inside a message count from 0, while line numbers count from 1. The twenty-digit id
  // does not fit in 64 bits, yet the message must quote it as it was written.
  const Case cases[] = {
      {R"({"ids":[1,20,30]})", ""},
      {"not json", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"tokens":[1]})", "missing \"ids\""},
      {R"({"ids":{}})", "\"ids\" must be an array"},
      {R"({"ids":[]})", "\"ids\" is empty"},
      {R"({"ids":[1,2.5]})", "the id at position 1 is not an integer"},
      {R"({"ids":[1,"7"]})", "the id at position 1 is not an integer"},
      {R"({"ids":[1,8000]})", "id 8000 at position 1 is outside the vocabulary"},
      {R"({"ids":[-3,4]})", "id -3 at position 0 is outside the vocabulary"},
      {R"({"ids":[1,99999999999999999999]})",
       "id 99999999999999999999 at position 1 is outside the vocabulary"},
      {too_many, "513 ids, more than the model's position limit of 512"},
      {"", ""},  // blank lines are skipped without a word
      {R"({"ids":[2]})", ""},
  };
  std::string lines, expected_err;
  std::vector<std::string> good;
  for (size_t i = 0; i < std::size(cases); ++i) {
    lines += cases[i].line + "\n";
    const std::string number = std::to_string(i + 1);
    if (!cases[i].message.empty()) {
      // A blank row has no message and is not good either, so it goes into neither list but still
      // uses up its number.
      expected_err += "line " + number + ": " + cases[i].message + "\n";
    } else if (!cases[i].line.empty()) {
      good.push_back(number);
    }
  }
  const std::string logits_path = scratch_.file("logits.f32");
  const CliResult r = run(lines, "--logits-out '" + logits_path + "'");
  // A single bad line is enough for exit code 1, although the good lines are printed.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, expected_err);
  std::vector<std::string> printed;
  std::stringstream stream(r.out);
  for (std::string line; std::getline(stream, line);) {
    printed.push_back(find_member(parse_json(line), "line")->text);
  }
  EXPECT_EQ(printed, good);
  // Only the good lines' logits: 3 positions and 1 position.
  EXPECT_EQ(read_text_file(logits_path).size(), size_t{4} * vocab() * 4);
}

TEST_F(LogprobsCommand, RefusesBadArguments) {
  const std::string in = scratch_.file("in.jsonl");
  write_text_file(in, "{\"ids\":[1]}\n");
  const std::string m = "--model '" + model_path_ + "' ";
  struct Case {
    std::string arguments;
    int exit_code;
  };
  // Exit code 2 stands for a command line that cannot be accepted, such as a missing model, a bad
  // count or a second input. Code 1 stands for well-formed arguments whose files cannot be opened.
  const Case cases[] = {
      {"--help", 0},
      {"'" + in + "'", 2},
      {m + "--top 0 '" + in + "'", 2},
      {m + "--top x '" + in + "'", 2},
      {m + "--unknown '" + in + "'", 2},
      {m + "'" + in + "' '" + in + "'", 2},
      {"--model /no/such/model '" + in + "'", 1},
      {m + "/no/such/input", 1},
      {m + "--logits-out /no/such/dir/f '" + in + "'", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(run_brisel(scratch_, "logprobs " + c.arguments).exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace brisel
