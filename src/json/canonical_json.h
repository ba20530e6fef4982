#pragma once
// Canonical compact re-serialisation of JSON text, without building values: two texts that
// mean the same give the same bytes (whitespace dropped, one string escaping, numbers with a
// fraction or exponent in shortest round-trip form). Tool declarations are embedded and
// fingerprinted through it.

#include <cstddef>
#include <string>
#include <string_view>

namespace brisel {

// Reads one JSON value at text[pos] (after optional whitespace) and appends its canonical form
// to `out`. On success `pos` moves past the value. On failure `pos` and `out` are left as they
// were. Strings are strict; number tokens are not validated, only normalised. Nesting
// deeper than kMaxJsonDepth fails.
bool scan_json_value(std::string_view text, size_t& pos, std::string& out);

}  // namespace brisel
