#pragma once
// A deliberately plain encoder for differential tests: linear-scan lookups and a full rescan
// of every adjacent pair before each merge (quadratic), following the same rules as the
// library's tokenizer.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace brisel::testing {

std::vector<int32_t> reference_encode(const Tokenizer& tokenizer, std::string_view text,
                                      bool allow_prefix);

}  // namespace brisel::testing
