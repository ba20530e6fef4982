// Reading the BFCL corpus for the schema tests.

#include "schema/bfcl_records.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "json/json_parser.h"
#include "json/json_value.h"
#include "schema/schema_text.h"

namespace brisel {
namespace {

// The raw text of a top-level member's value in one record line.
std::string member_text(std::string_view line, std::string_view key) {
  // Member offsets index into the raw line, so the slice runs from the value's first byte to where
  // skip_json_value stops. The first member with the key wins, and a line without it gives an
  // empty string.
  for (const TextMember& m : object_members(line, 0)) {
    if (m.key == key) return std::string(line.substr(m.value, skip_json_value(line, m.value) - m.value));
  }
  return {};
}

// A question is a list of turns and each turn a list of messages, hence the two loops. A record
// without a question gives empty text.
std::string user_text_of(const JsonValue& record) {
  std::string text;
  const JsonValue* question = find_member(record, "question");
  if (question == nullptr) return text;
  for (const JsonValue& turn : question->items) {
    for (const JsonValue& message : turn.items) {
      const JsonValue* role = find_member(message, "role");
      const JsonValue* content = find_member(message, "content");
      if (role == nullptr || content == nullptr || role->text != "user") continue;
      if (!text.empty()) text += '\n';
      text += content->text;
    }
  }
  return text;
}

}  // namespace

std::vector<BfclRecord> read_bfcl_records() {
  namespace fs = std::filesystem;
  std::vector<BfclRecord> records;
  const fs::path dir = fs::path(BRISEL_CORPORA_DIR) / "bfcl";
  // With an error code, a missing folder makes is_directory return false instead of throwing.
  std::error_code error;
  if (!fs::is_directory(dir, error)) return records;
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, error)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("BFCL_v4_") && name.ends_with(".json")) files.push_back(e.path());
  }
  // Directory order is unspecified. Sorting keeps record indexes stable, and the soundness test
  // picks records and draws random numbers by index.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // The "\r" lets a blank line with a CRLF ending count as blank.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      const JsonValue record = parse_json(line);
      const JsonValue* id = find_member(record, "id");
      const JsonValue* function = find_member(record, "function");
      if (id == nullptr || function == nullptr || function->kind != JsonKind::Array) continue;
      BfclRecord r;
      r.id = id->text;
      // Cut from the raw line, not rebuilt from the parsed value, so the declarations keep the
      // corpus's own spelling.
      r.tools = minify_json(member_text(line, "function"));
      r.declarations = function->items.size();
      r.user_text = user_text_of(record);
      records.push_back(std::move(r));
    }
  }
  return records;
}

}  // namespace brisel
