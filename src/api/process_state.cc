// The single instance of the process-wide state.

#include "api/process_state.h"

#include "runtime/platform.h"

namespace brisel {

ProcessState& process_state() {
  // Destroyed when the library is unloaded, so a host that unloads it gets the model's
  // memory and threads back; where threads cannot end then, the process's end returns them.
  if (threads_may_end_at_unload()) {
    static ProcessState state;
    return state;
  }
  static ProcessState* const kept = new ProcessState;
  return *kept;
}

}  // namespace brisel
