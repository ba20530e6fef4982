/*
 * Defines both members where the forward-declared Forward is complete for unique_ptr.
 */
#include "conversation/conversation.h"

#include "inference/forward.h"

namespace brisel {

Conversation::Conversation() = default;
Conversation::~Conversation() = default;

}  // namespace brisel
