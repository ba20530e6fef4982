#pragma once
// The schemas no value satisfies, found once when a decoder is created, so that a byte is
// refused before it leads where no value can be finished.

#include <algorithm>
#include <functional>
#include <vector>

#include "schema/tool_schema.h"

namespace brisel {

struct DecoderInputs;

class SatisfiabilityScan {
 public:
  SatisfiabilityScan(const DecoderInputs& inputs, std::vector<const SchemaNode*>& out)
      : inputs_(inputs), out_(out) {}

  // True when some value fits `n`; records every node below it that none does.
  bool scan(const SchemaNode& n);

  bool numeric_identifier_refused(const SchemaNode& p) const;

  // Identifier values come from the user's text: some number there must fit the node, and a
  // string needs as many characters as the node's minLength.
  bool grounded(const SchemaNode& n) const;

 private:
  bool own_fits(const SchemaNode& n, bool properties_ok, bool item_ok) const;

  const DecoderInputs& inputs_;
  std::vector<const SchemaNode*>& out_;
  // Children are scanned before their parent, so their verdicts are already in out_.
  std::function<bool(const SchemaNode&)> fits_ = [this](const SchemaNode& n) {
    return std::find(out_.begin(), out_.end(), &n) == out_.end();
  };
};

}  // namespace brisel
