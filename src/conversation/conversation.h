#pragma once
// The conversation held inside the model: everything brisel_init sets up and each turn
// extends.

namespace brisel {

struct Conversation {
  // True once brisel_init has succeeded for the current model.
  bool initialised = false;
};

}  // namespace brisel
