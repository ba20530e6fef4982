#pragma once
// Scratch memory of the calling thread: made on first use, grown as its users need, and
// released when the thread ends. The thread holds only a plain pointer to it: on some Windows
// runtimes the destructors of thread_local objects run after the thread's storage is freed.

#include <memory>

#include "runtime/platform.h"

namespace brisel {

template <class T>
T& thread_scratch() {
  thread_local T* mine = nullptr;
  if (mine == nullptr) {
    auto made = std::make_unique<T>();
    release_at_thread_exit(made.get(), [](void* object) { delete static_cast<T*>(object); });
    mine = made.release();
  }
  return *mine;
}

}  // namespace brisel
