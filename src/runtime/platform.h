#pragma once
// The few operating-system services the library needs, behind one thin interface. Each
// operating system has its own platform_<os>.cc; nothing else includes system headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace brisel {

// Logical processors this process may run on (its affinity mask), at least 1.
int logical_processor_count();

// Efficiency class of each physical core the process may use, when the system reports core
// classes (hybrid processors); empty when it does not.
std::vector<int> core_efficiency_classes();

// Monotonic clock in nanoseconds from an arbitrary origin.
uint64_t monotonic_ns();

// Peak resident memory of this process in bytes (since the last reset_peak_resident); 0 when
// the system cannot tell.
uint64_t peak_resident_bytes();
// Lowers the peak to the current resident memory, so that a later phase can be measured on its
// own; false when the system does not offer it.
bool reset_peak_resident();

// Whether the library's worker threads may be joined while the library is unloaded. False on
// Windows: unloading runs under the loader lock, which a thread needs in order to end, so the
// process-wide state is left to the end of the process and the library pins itself in memory
// once it has threads (keep_library_loaded).
bool threads_may_end_at_unload();
// Keeps the library's code loaded until the process ends (Windows); nothing elsewhere.
void keep_library_loaded();

// Calls release(object) when the calling thread ends. The library's per-thread scratch is
// freed this way rather than by thread_local destructors, which some Windows runtimes run
// after they have already freed the thread's storage. Windows also releases every thread's
// objects when the library unloads, so no callback outlives the library's code.
void release_at_thread_exit(void* object, void (*release)(void*));

// Opens a regular file named by a UTF-8 path (Windows converts it to UTF-16 for the wide file
// API) for binary reading ("rb") or for writing from empty ("wb", created when missing). The
// open never waits: a FIFO, device, pipe or directory is not opened (and not truncated), so
// a path the caller names cannot hang or redirect the library. Null then, when the file
// cannot be opened, for another mode, or when the path is not UTF-8.
std::FILE* open_file(const std::string& path, const char* mode);
// Removes a file named by a UTF-8 path; false when it cannot.
bool remove_file(const std::string& path);

// Whether standard input is an interactive terminal.
bool standard_input_is_terminal();

// The full path of the running program's file, UTF-8; empty when the system cannot tell.
// An installed program finds its data files relative to it.
std::string executable_path();

// Another process that keeps one processor busy until stopped, or until this process ends:
// benchmarks measure how the library fares on a machine it shares.
class BusyProcess {
 public:
  BusyProcess() = default;
  ~BusyProcess();
  BusyProcess(const BusyProcess&) = delete;
  BusyProcess& operator=(const BusyProcess&) = delete;

  bool start();  // false when the system refuses; a running one is stopped first
  void stop();   // ends it and waits for it to be gone; nothing when none runs

 private:
  // The process; on Windows also the job object that ends it when this process ends.
  int64_t id_ = 0;
  int64_t group_ = 0;
};

// Confines this process to its first `count` usable processors while the object lives: the
// calling thread, and the threads and processes it starts meanwhile (on Windows every thread
// of the process). Benchmarks use it to measure a machine of `count` cores on a larger one.
// `active()` is false, and nothing changed, when the system cannot or offers fewer.
class ProcessorLimit {
 public:
  explicit ProcessorLimit(int count);
  ~ProcessorLimit();
  ProcessorLimit(const ProcessorLimit&) = delete;
  ProcessorLimit& operator=(const ProcessorLimit&) = delete;

  bool active() const { return active_; }

 private:
  std::array<uint64_t, 16> saved_{};  // the processor set before, one bit per processor
  bool active_ = false;
};

// A page-granular block of zeroed read/write memory taken directly from the operating
// system, reserved and committed at once and returned when the block is destroyed.
class PageBlock {
 public:
  PageBlock() = default;
  ~PageBlock();
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;

  // Replaces the block by a new one of at least `bytes` bytes (rounded up to whole pages);
  // false and an empty block when the system refuses. Zero bytes gives an empty block.
  // `large_pages` asks for large pages where the system offers them: far fewer page faults
  // when the block is first written and fewer TLB misses when weights are streamed.
  bool allocate(size_t bytes, bool large_pages = false);
  void release();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace brisel
