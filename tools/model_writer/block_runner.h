#pragma once
// Runs numbered blocks of independent work on a few std::threads. Results depend only on the
// block numbers, never on the thread count or on which thread ran a block.

#include <cstdint>
#include <functional>

namespace brisel {

// Calls body(b) once for every b in [0, block_count), on up to `threads` threads (0 means the
// hardware concurrency); returns when all have run. The body must not throw.
void run_blocks(uint64_t block_count, uint32_t threads,
                const std::function<void(uint64_t block)>& body);

// The hardware concurrency, at least 1.
uint32_t default_thread_count();

}  // namespace brisel
