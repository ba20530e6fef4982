// A minimal fork-join over numbered blocks for the model writer's heavy loops.

#include "model_writer/block_runner.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace brisel {

uint32_t default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

void run_blocks(uint64_t block_count, uint32_t threads,
                const std::function<void(uint64_t block)>& body) {
  if (threads == 0) threads = default_thread_count();
  const uint64_t workers = std::min<uint64_t>(threads, block_count);
  if (workers <= 1) {
    for (uint64_t b = 0; b < block_count; ++b) body(b);
    return;
  }
  // Blocks are handed out by a shared counter so uneven blocks balance themselves.
  std::atomic<uint64_t> next{0};
  auto work = [&] {
    for (uint64_t b = next.fetch_add(1); b < block_count; b = next.fetch_add(1)) body(b);
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (uint64_t t = 1; t < workers; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

}  // namespace brisel
