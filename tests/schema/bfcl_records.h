#pragma once
// Records of the BFCL function-calling corpus (JSON Lines, one question per line) as the
// schema tests use them: the declarations array of each record and its user text.

#include <cstddef>
#include <string>
#include <vector>

namespace brisel {

struct BfclRecord {
  std::string id;         // e.g. "simple_python_0"
  std::string tools;      // the record's "function" list, minified
  size_t declarations = 0;
  std::string user_text;  // the user turns, joined by newlines
};

// Every record of every BFCL_v4_*.json file under the corpora folder, files in name order;
// empty when the corpus is not there.
std::vector<BfclRecord> read_bfcl_records();

}  // namespace brisel
