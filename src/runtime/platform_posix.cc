// POSIX (Linux) implementation of the platform interface.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "runtime/platform.h"

namespace brisel {

int logical_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::vector<int> core_efficiency_classes() {
  // Linux reports relative core capacity per logical processor; on hybrid parts the
  // performance cores have the larger value. Capacities become efficiency classes
  // (larger capacity, larger class) for the processors this process may use.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
  std::vector<long> capacities;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    char path[96];
    std::snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cpu_capacity", cpu);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return {};
    long capacity = 0;
    int read = std::fscanf(file, "%ld", &capacity);
    std::fclose(file);
    if (read != 1) return {};
    capacities.push_back(capacity);
  }
  std::vector<long> distinct;
  for (long c : capacities) {
    bool seen = false;
    for (long d : distinct) seen = seen || d == c;
    if (!seen) distinct.push_back(c);
  }
  std::vector<int> classes;
  classes.reserve(capacities.size());
  for (long c : capacities) {
    int rank = 0;
    for (long d : distinct) rank += d < c ? 1 : 0;
    classes.push_back(rank);
  }
  return classes;
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The high-water mark of the process's resident set, which reset_peak_resident can lower
// (unlike the resource-usage maximum, which also keeps the peaks of exited threads).
uint64_t peak_resident_bytes() {
  if (FILE* file = std::fopen("/proc/self/status", "r")) {
    char line[128];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), file) != nullptr) {
      found = std::sscanf(line, "VmHWM: %llu kB", &kib) == 1;
    }
    std::fclose(file);
    if (found) return static_cast<uint64_t>(kib) * 1024u;
  }
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024u;  // Linux reports KiB
}

bool reset_peak_resident() {
  FILE* file = std::fopen("/proc/self/clear_refs", "w");
  if (file == nullptr) return false;
  const bool written = std::fputs("5", file) >= 0;
  return std::fclose(file) == 0 && written;
}

bool threads_may_end_at_unload() { return true; }

void keep_library_loaded() {}

void release_at_thread_exit(void* object, void (*release)(void*)) {
  // glibc runs thread_local destructors after the thread's code and before its storage goes.
  struct Releases {
    std::vector<std::pair<void*, void (*)(void*)>> items;
    ~Releases() {
      for (auto it = items.rbegin(); it != items.rend(); ++it) it->second(it->first);
    }
  };
  thread_local Releases releases;
  releases.items.emplace_back(object, release);
}

std::FILE* open_file(const std::string& path, const char* mode) {
  const std::string_view m(mode);
  const bool write = m == "wb";
  if (!write && m != "rb") return nullptr;
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer. The kind is checked on
  // the open descriptor, and only a regular file is truncated.
  const int flags = (write ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
  const int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const int status = regular ? fcntl(fd, F_GETFL) : -1;
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
      (write && ftruncate(fd, 0) != 0)) {
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, mode);
  if (file == nullptr) close(fd);
  return file;
}

bool remove_file(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool standard_input_is_terminal() { return isatty(STDIN_FILENO) != 0; }

std::string executable_path() {
  // readlink neither terminates nor reports truncation: a result that fills the buffer may
  // have been cut, so the buffer grows until it does not.
  std::vector<char> buffer(256);
  while (buffer.size() <= (size_t{1} << 20)) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    if (static_cast<size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
  return "";
}

ProcessorLimit::ProcessorLimit(int count) {
  static_assert(sizeof(cpu_set_t) <= sizeof(saved_));
  cpu_set_t now;
  CPU_ZERO(&now);
  if (count < 1 || sched_getaffinity(0, sizeof(now), &now) != 0 || CPU_COUNT(&now) < count) {
    return;
  }
  cpu_set_t limited;
  CPU_ZERO(&limited);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &now)) continue;
    CPU_SET(cpu, &limited);
    ++taken;
  }
  if (sched_setaffinity(0, sizeof(limited), &limited) != 0) return;
  std::memcpy(saved_.data(), &now, sizeof(now));
  active_ = true;
}

ProcessorLimit::~ProcessorLimit() {
  if (!active_) return;
  cpu_set_t saved;
  std::memcpy(&saved, saved_.data(), sizeof(saved));
  sched_setaffinity(0, sizeof(saved), &saved);
}

BusyProcess::~BusyProcess() { stop(); }

bool BusyProcess::start() {
  stop();
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Only async-signal-safe calls here: the parent may have had other threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    volatile uint64_t spin = 0;
    for (;;) {
      for (int i = 0; i < (1 << 24); ++i) spin = spin + 1;
      if (getppid() != parent) _exit(0);  // the parent ended before the signal was set
    }
  }
  id_ = child;
  return true;
}

void BusyProcess::stop() {
  if (id_ == 0) return;
  const pid_t child = static_cast<pid_t>(id_);
  id_ = group_ = 0;  // a process without a job object
  kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool PageBlock::allocate(size_t bytes, bool large_pages) {
  release();
  if (bytes == 0) return true;
  long page_size = sysconf(_SC_PAGESIZE);
  size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
  // Transparent huge pages need 2 MiB alignment; smaller blocks keep ordinary pages.
  constexpr size_t kLargePage = size_t{2} << 20;
  size_t align = large_pages && bytes >= kLargePage ? kLargePage : page;
  if (bytes > SIZE_MAX - 2 * align) return false;
  size_t rounded = (bytes + align - 1) / align * align;
  size_t reserved = rounded + (align > page ? align : 0);
  void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  uint8_t* start = static_cast<uint8_t*>(p);
  if (align > page) {
    uintptr_t address = reinterpret_cast<uintptr_t>(start);
    size_t head = (align - address % align) % align;
    if (head > 0) munmap(start, head);
    if (reserved - head > rounded) munmap(start + head + rounded, reserved - head - rounded);
    start += head;
    madvise(start, rounded, MADV_HUGEPAGE);  // a hint: failure leaves ordinary pages
  }
  data_ = start;
  size_ = rounded;
  return true;
}

void PageBlock::release() {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace brisel
