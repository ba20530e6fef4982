// Once warmed up, a decode step takes no heap memory: every work row, slot list, scratch and
// history buffer is reused. The global allocation functions of this test program count the
// calls made while a count is open, on every thread (workers included).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "inference/forward.h"
#include "inference/kv_cache.h"
#include "model/model.h"
#include "model_writer/synthetic_model.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRISEL_OWN_ALLOCATOR 0
#endif
#endif
#if !defined(BRISEL_OWN_ALLOCATOR) && defined(__SANITIZE_ADDRESS__)
#define BRISEL_OWN_ALLOCATOR 0
#endif
// Windows' C runtime has no aligned_alloc (its aligned blocks need a free of their own).
#if !defined(BRISEL_OWN_ALLOCATOR) && defined(_WIN32)
#define BRISEL_OWN_ALLOCATOR 0
#endif
#ifndef BRISEL_OWN_ALLOCATOR
#define BRISEL_OWN_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

#if BRISEL_OWN_ALLOCATOR
void* allocate(std::size_t size, std::size_t alignment) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  return p;
}
#endif

}  // namespace

#if BRISEL_OWN_ALLOCATOR
// The sanitizer builds keep their own allocator; everywhere else these replace the global
// allocation functions of the test program, forwarding to malloc and free (which the compiler
// would take for a mismatch, not knowing that every form of new here comes from malloc).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = allocate(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = allocate(size, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace brisel {
namespace {

struct AllocationCase {
  const char* model;
  int threads;
};

class DecodeAllocationTest : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(DecodeAllocationTest, WarmDecodeStepsAllocateNothing) {
  if (!BRISEL_OWN_ALLOCATOR) GTEST_SKIP() << "this build keeps its own allocation functions";
  const AllocationCase& c = GetParam();
  std::string error;
  const std::optional<std::vector<uint8_t>> image = generate_model(*named_spec(c.model), 5, &error);
  ASSERT_TRUE(image.has_value()) << error;
  std::unique_ptr<Model> model = Model::load(image->data(), image->size(), &error, c.threads);
  ASSERT_NE(model, nullptr) << error;
  ASSERT_EQ(model->pool().thread_count(), c.threads);
  Forward forward(*model);
  KvCache cache = make_cache(*model);
  ASSERT_TRUE(cache.setup(static_cast<int32_t>(model->config().max_positions), 0));
  const int32_t vocab = static_cast<int32_t>(model->config().vocab_rows);
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < 40; ++i) prompt.push_back((i * 131 + 7) % vocab);
  const std::vector<int32_t> listed = {4, 5, 10, 11, vocab - 1};
  const LogitsRequest requests[] = {LogitsRequest::every(), LogitsRequest::listed(listed),
                                    LogitsRequest::none()};
  std::vector<float> logits;
  ASSERT_TRUE(forward.run_tokens(cache, 0, prompt, LogitsRequest::every(), logits));
  int32_t position = static_cast<int32_t>(prompt.size());
  auto step = [&](int32_t i) {
    const int32_t token = (i * 977 + 3) % vocab;
    return forward.decode_step(cache, token, position++, requests[i % 3], logits);
  };
  for (int32_t i = 0; i < 6; ++i) ASSERT_TRUE(step(i));  // warm: scratch of every request kind

  // Past the sliding window of the model that has one, so slot reuse is part of the run.
  allocations = 0;
  counting = true;
  bool ok = true;
  for (int32_t i = 0; i < 48 && ok; ++i) ok = step(i);
  counting = false;
  ASSERT_TRUE(ok);
  EXPECT_EQ(allocations.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, DecodeAllocationTest,
                         ::testing::Values(AllocationCase{"tiny", 1}, AllocationCase{"tiny", 2},
                                           AllocationCase{"full", 1}, AllocationCase{"full", 2}),
                         [](const ::testing::TestParamInfo<AllocationCase>& param_info) {
                           return std::string(param_info.param.model) + "_" +
                                  std::to_string(param_info.param.threads) + "_threads";
                         });

}  // namespace
}  // namespace brisel
