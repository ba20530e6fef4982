// The single instance of the process-wide state.

#include "api/process_state.h"

namespace brisel {

ProcessState& process_state() {
  // Never destroyed: a host may still call in while other static objects are torn down, and
  // releasing the model at exit helps no caller.
  static ProcessState* state = new ProcessState();
  return *state;
}

}  // namespace brisel
