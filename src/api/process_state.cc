// The single instance of the process-wide state.

#include "api/process_state.h"

namespace brisel {

ProcessState& process_state() {
  // Destroyed when the library is unloaded, so a host that unloads it gets the model's
  // memory and threads back.
  static ProcessState state;
  return state;
}

}  // namespace brisel
