// Runs the parser and the canonical writer over the JSONTestSuite corpus (read-only data,
// outside the repository).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/canonical_json.h"
#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "json/json_writer.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;

// Why the lenient parser accepts a file that a strict parser must (n_) or may (i_) reject.
constexpr std::string_view kRawNumber = "numbers keep their source text, unconverted";
constexpr std::string_view kLoneSurrogate = "a lone surrogate escape is encoded as it is";
constexpr std::string_view kBytesCopied = "string bytes are copied without a UTF-8 check";
constexpr std::string_view kRawControl = "raw control bytes in strings are copied";
// For example, \x reads as x; only the backslash is lost.
constexpr std::string_view kAnyEscape = "any other escaped byte stands for itself";
constexpr std::string_view kShortUnicode = "\\u without four hex digits reads as u";
constexpr std::string_view kUnterminated = "an unterminated string runs to the end of the text";

// The test compares `file` alone; `rule` records for the reader why the file is accepted.
struct LenientAccept {
  std::string_view file;
  std::string_view rule;
};

// The list must match exactly. A file that the parser newly accepts needs a row, and a row whose
// file is now rejected must go, or the test fails. Order does not matter, because the names are
// put into a set. Names are matched whole, including the extension.
constexpr LenientAccept kLenientAccepts[] = {
    {"i_number_double_huge_neg_exp.json", kRawNumber},
    {"i_number_huge_exp.json", kRawNumber},
    {"i_number_neg_int_huge_exp.json", kRawNumber},
    {"i_number_pos_double_huge_exp.json", kRawNumber},
    {"i_number_real_neg_overflow.json", kRawNumber},
    {"i_number_real_pos_overflow.json", kRawNumber},
    {"i_number_real_underflow.json", kRawNumber},
    {"i_number_too_big_neg_int.json", kRawNumber},
    {"i_number_too_big_pos_int.json", kRawNumber},
    {"i_number_very_big_negative_int.json", kRawNumber},
    {"i_object_key_lone_2nd_surrogate.json", kLoneSurrogate},
    {"i_string_1st_surrogate_but_2nd_missing.json", kLoneSurrogate},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", kLoneSurrogate},
    {"i_string_incomplete_surrogate_and_escape_valid.json", kLoneSurrogate},
    {"i_string_incomplete_surrogate_pair.json", kLoneSurrogate},
    {"i_string_incomplete_surrogates_escape_valid.json", kLoneSurrogate},
    {"i_string_invalid_lonely_surrogate.json", kLoneSurrogate},
    {"i_string_invalid_surrogate.json", kLoneSurrogate},
    {"i_string_inverted_surrogates_U+1D11E.json", kLoneSurrogate},
    {"i_string_lone_second_surrogate.json", kLoneSurrogate},
    {"i_string_UTF-8_invalid_sequence.json", kBytesCopied},
    {"i_string_UTF8_surrogate_U+D800.json", kBytesCopied},
    {"i_string_invalid_utf-8.json", kBytesCopied},
    {"i_string_iso_latin_1.json", kBytesCopied},
    {"i_string_lone_utf8_continuation_byte.json", kBytesCopied},
    {"i_string_not_in_unicode_range.json", kBytesCopied},
    {"i_string_overlong_sequence_2_bytes.json", kBytesCopied},
    {"i_string_overlong_sequence_6_bytes.json", kBytesCopied},
    {"i_string_overlong_sequence_6_bytes_null.json", kBytesCopied},
    {"i_string_truncated-utf-8.json", kBytesCopied},
    {"n_string_unescaped_ctrl_char.json", kRawControl},
    {"n_string_unescaped_newline.json", kRawControl},
    {"n_string_unescaped_tab.json", kRawControl},
    {"n_string_backslash_00.json", kAnyEscape},
    {"n_string_escape_x.json", kAnyEscape},
    {"n_string_escaped_ctrl_char_tab.json", kAnyEscape},
    {"n_string_escaped_emoji.json", kAnyEscape},
    {"n_string_incomplete_surrogate_escape_invalid.json", kAnyEscape},
    {"n_string_invalid_backslash_esc.json", kAnyEscape},
    {"n_string_invalid_utf8_after_escape.json", kAnyEscape},
    {"n_string_unicode_CapitalU.json", kAnyEscape},
    {"n_string_1_surrogate_then_escape_u.json", kShortUnicode},
    {"n_string_1_surrogate_then_escape_u1.json", kShortUnicode},
    {"n_string_1_surrogate_then_escape_u1x.json", kShortUnicode},
    {"n_string_incomplete_escaped_character.json", kShortUnicode},
    {"n_string_incomplete_surrogate.json", kShortUnicode},
    {"n_string_invalid-utf-8-in-escape.json", kShortUnicode},
    {"n_string_invalid_unicode_escape.json", kShortUnicode},
    {"n_string_single_doublequote.json", kUnterminated},
};

// `bytes` is the raw file content, which may hold NULs or invalid UTF-8, so it is passed on with
// its length and not as a C string.
struct CorpusFile {
  std::string name;
  std::string bytes;
};

// Every file of one corpus folder, sorted by name; empty when the folder is missing.
std::vector<CorpusFile> read_folder(std::string_view folder) {
  std::vector<CorpusFile> files;
  const fs::path dir = fs::path(BRISEL_CORPORA_DIR) / "jsontestsuite" / folder;
  std::error_code error;
  // The overload with an error code returns false for a missing folder instead of throwing, which
  // lets the callers skip their test.
  if (!fs::is_directory(dir, error)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode prevents newline translation on platforms that do it; the parser has to see the
    // exact bytes.
    std::ifstream in(entry.path(), std::ios::binary);
    // The stream buffer iterator copies each byte, whitespace included, which a formatted
    // istream_iterator<char> would skip by default.
    files.push_back(
        {entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  // Directory iteration order is unspecified, so sorting keeps the order of failure messages the
  // same between runs.
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

// Canonical text of a whole document: the value may have whitespace around it, nothing else.
bool canonical_document(std::string_view text, std::string& out) {
  // `pos` is shared by all three steps: leading space moves it to the value, the scan moves it
  // past the value, and trailing space moves it on towards the end.
  size_t pos = 0;
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  if (!scan_json_value(text, pos, out)) return false;
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  // For "[1] x" the position stops at x, 4 of 5, so the result is false even though a value was
  // scanned. Callers therefore use `out` only after a true result.
  return pos == text.size();
}

// The bounded validity check gives the parser's verdict on the minified copy of every file.
TEST(JsonTestSuite, MinifiedCheckAgreesWithTheParser) {
  const std::vector<CorpusFile> files = read_folder("test_parsing");
  // Without the skip, an absent corpus would leave the loop with nothing to do and the test would
  // pass having checked nothing.
  if (files.empty()) GTEST_SKIP() << "corpus not found under " << BRISEL_CORPORA_DIR;
  for (const CorpusFile& f : files) {
    // Valid, invalid and optional files all take part, since only agreement between the two routes
    // is tested here, not which verdict is right.
    EXPECT_EQ(minified_is_json(f.bytes),
              parse_json(minify_json(f.bytes)).kind != JsonKind::Invalid)
        << f.name;
  }
}

// Files starting with y_ must be accepted. Any other accepted file is collected by name and
// compared with the list in both directions, so the parser can become neither more lenient nor
// stricter on these files unnoticed.
TEST(JsonTestSuite, ParserAcceptsValidAndOnlyListedLenientFiles) {
  const std::vector<CorpusFile> files = read_folder("test_parsing");
  if (files.empty()) GTEST_SKIP() << "corpus not found under " << BRISEL_CORPORA_DIR;
  std::set<std::string> accepted_lenient;
  int valid_files = 0;
  for (const CorpusFile& file : files) {
    SCOPED_TRACE(file.name);
    const JsonValue value = parse_json(file.bytes);
    const bool accepted = value.kind != JsonKind::Invalid;
    if (file.name.starts_with("y_")) {
      ++valid_files;
      EXPECT_TRUE(accepted);
      // Writing and reparsing makes sense only for an accepted value; a rejected one has already
      // been reported by the line above.
      if (accepted) {
        const std::string text = to_json_text(value);
        EXPECT_EQ(to_json_text(parse_json(text)), text);
      }
    } else if (accepted) {
      accepted_lenient.insert(file.name);
    }
  }
  // The count guards against a partial corpus, whose absent y_ files would otherwise go unnoticed.
  // A corpus with a different number of such files needs a new number here.
  EXPECT_EQ(valid_files, 95);
  std::set<std::string> expected;
  for (const LenientAccept& accept : kLenientAccepts) expected.insert(std::string(accept.file));
  std::vector<std::string> unexpected;
  std::vector<std::string> missing;
  // set_difference needs both ranges sorted, which std::set provides. This call keeps names
  // accepted but not listed; the next swaps the arguments and keeps names listed but rejected.
  // Collecting them first lets one run report every mismatch.
  std::set_difference(accepted_lenient.begin(), accepted_lenient.end(), expected.begin(),
                      expected.end(), std::back_inserter(unexpected));
  std::set_difference(expected.begin(), expected.end(), accepted_lenient.begin(),
                      accepted_lenient.end(), std::back_inserter(missing));
  EXPECT_TRUE(unexpected.empty()) << "accepted but not listed: "
                                  << testing::PrintToString(unexpected);
  EXPECT_TRUE(missing.empty()) << "listed but rejected: " << testing::PrintToString(missing);
}

// The first pass may change a file's text, for example by dropping outer whitespace, so its output
// is not compared with the file. Only the second pass must reproduce its input exactly.
TEST(JsonTestSuite, CanonicalWriterIsAFixedPointOnValidFiles) {
  const std::vector<CorpusFile> files = read_folder("test_parsing");
  if (files.empty()) GTEST_SKIP() << "corpus not found under " << BRISEL_CORPORA_DIR;
  for (const CorpusFile& file : files) {
    if (!file.name.starts_with("y_")) continue;
    SCOPED_TRACE(file.name);
    // Declared inside the loop so that each file starts with an empty output string. A failed
    // ASSERT below ends the whole test, leaving later files unchecked.
    std::string once;
    // Every valid file is also strict enough for the canonical writer.
    ASSERT_TRUE(canonical_document(file.bytes, once));
    std::string twice;
    ASSERT_TRUE(canonical_document(once, twice));
    EXPECT_EQ(twice, once);
    // Its output is plain JSON that the parser reads.
    EXPECT_NE(parse_json(once).kind, JsonKind::Invalid);
  }
}

// No verdict is expected for these files, so a rejection is not a failure. What is tested is that
// text, once accepted and written, stays the same on a second pass.
TEST(JsonTestSuite, TransformFilesReadWithoutFaults) {
  const std::vector<CorpusFile> files = read_folder("test_transform");
  if (files.empty()) GTEST_SKIP() << "corpus not found under " << BRISEL_CORPORA_DIR;
  for (const CorpusFile& file : files) {
    SCOPED_TRACE(file.name);
    const JsonValue value = parse_json(file.bytes);
    if (value.kind != JsonKind::Invalid) {
      const std::string text = to_json_text(value);
      EXPECT_EQ(to_json_text(parse_json(text)), text);
    }
    std::string once;
    // This check stands apart from the one above because the two readers differ in strictness: a
    // file that the lenient parser accepts may still be refused here.
    if (canonical_document(file.bytes, once)) {
      std::string twice;
      EXPECT_TRUE(canonical_document(once, twice));
      EXPECT_EQ(twice, once);
    }
  }
}

}  // namespace
}  // namespace brisel
