// Windows implementation of the platform interface.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// windows.h first: the other system headers use its types (kept out of include sorting).
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
// clang-format on

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "runtime/platform.h"

namespace brisel {
namespace {

// UTF-8 to UTF-16; false for text that is not UTF-8 (or too long for the API).
bool to_wide(const std::string& text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  if (text.size() > 0x7FFFFFFF) return false;
  const int length = static_cast<int>(text.size());
  const int count =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (count <= 0) return false;
  wide.resize(static_cast<size_t>(count));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                             count) == count;
}

// UTF-16 to UTF-8; false for text that is not valid UTF-16.
bool from_wide(const std::wstring& wide, std::string& text) {
  text.clear();
  if (wide.empty()) return true;
  if (wide.size() > 0x7FFFFFFF) return false;
  const int length = static_cast<int>(wide.size());
  const int count = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, nullptr,
                                        0, nullptr, nullptr);
  if (count <= 0) return false;
  text.resize(static_cast<size_t>(count));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, text.data(), count,
                             nullptr, nullptr) == count;
}

// Processor-core records (first call for the size, second into a zeroed buffer of that size).
std::vector<unsigned char> core_records() {
  DWORD length = 0;
  GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length);
  if (length == 0) return {};
  std::vector<unsigned char> buffer(length, 0);
  auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
  if (!GetLogicalProcessorInformationEx(RelationProcessorCore, first, &length)) return {};
  buffer.resize(length);
  return buffer;
}

using Releases = std::vector<std::pair<void*, void (*)(void*)>>;

void WINAPI release_thread_objects(void* data) {
  auto* releases = static_cast<Releases*>(data);
  for (auto it = releases->rbegin(); it != releases->rend(); ++it) it->second(it->first);
  delete releases;
}

// The fiber-local slot that holds each thread's release list. The system calls
// release_thread_objects when a thread ends; freeing the slot when the library unloads calls it
// for every thread still running, so no callback into unloaded code is left behind.
struct ReleaseSlot {
  DWORD index = FlsAlloc(release_thread_objects);
  ReleaseSlot() = default;
  ReleaseSlot(const ReleaseSlot&) = delete;
  ReleaseSlot& operator=(const ReleaseSlot&) = delete;
  ~ReleaseSlot() {
    if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
  }
};

void close_handle(int64_t& handle) {
  if (handle != 0) CloseHandle(reinterpret_cast<HANDLE>(handle));
  handle = 0;
}

}  // namespace

int logical_processor_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    int count = 0;
    for (DWORD_PTR m = process_mask; m != 0; m &= m - 1) ++count;
    return count;
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

std::vector<int> core_efficiency_classes() {
  const std::vector<unsigned char> buffer = core_records();
  std::vector<int> classes;
  size_t at = 0;
  // Each record states its own size; one that does not fit ends the walk.
  while (buffer.size() - at >= offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) +
                                   sizeof(PROCESSOR_RELATIONSHIP)) {
    const auto* record =
        reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
    if (record->Size == 0 || record->Size > buffer.size() - at) break;
    // EfficiencyClass is the byte after Flags (older SDK headers call it Reserved[0]).
    if (record->Relationship == RelationProcessorCore) {
      classes.push_back(reinterpret_cast<const unsigned char*>(&record->Processor.Flags)[1]);
    }
    at += record->Size;
  }
  return classes;
}

uint64_t monotonic_ns() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : uint64_t{1};
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  // Whole seconds and the remainder apart, so that the product cannot overflow.
  return ticks / frequency * 1000000000ull + ticks % frequency * 1000000000ull / frequency;
}

uint64_t peak_resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return static_cast<uint64_t>(counters.PeakWorkingSetSize);
}

// Windows keeps the peak working set for the life of the process.
bool reset_peak_resident() { return false; }

bool threads_may_end_at_unload() { return false; }

void keep_library_loaded() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&keep_library_loaded), &module);
}

void release_at_thread_exit(void* object, void (*release)(void*)) {
  static ReleaseSlot slot;
  // Without a slot (the process has used up its indexes) the object lives as long as the process.
  if (slot.index == FLS_OUT_OF_INDEXES) return;
  auto* releases = static_cast<Releases*>(FlsGetValue(slot.index));
  if (releases == nullptr) {
    auto made = std::make_unique<Releases>();
    if (!FlsSetValue(slot.index, made.get())) return;
    releases = made.release();
  }
  releases->emplace_back(object, release);
}

std::FILE* open_file(const std::string& path, const char* mode) {
  const std::string_view m(mode);
  const bool write = m == "wb";
  std::wstring wide_path;
  if ((!write && m != "rb") || path.empty() || !to_wide(path, wide_path)) return nullptr;
  // Opened as a handle first so that its kind is known before anything is read or truncated:
  // only a disk file is taken, never a pipe, console or other device.
  HANDLE handle =
      CreateFileW(wide_path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                  write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(handle) != FILE_TYPE_DISK || (write && !SetEndOfFile(handle))) {
    CloseHandle(handle);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 (write ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) _close(fd);  // also closes the handle
  return file;
}

bool remove_file(const std::string& path) {
  std::wstring wide;
  return !path.empty() && to_wide(path, wide) && _wremove(wide.c_str()) == 0;
}

bool standard_input_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

std::string executable_path() {
  // A result that fills the buffer has been cut (and the call says so), so the buffer grows;
  // long paths may exceed MAX_PATH.
  std::wstring wide(MAX_PATH, L'\0');
  while (wide.size() <= 32768) {
    const DWORD length = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
    if (length == 0) return "";
    if (length < wide.size()) {
      wide.resize(length);
      std::string text;
      return from_wide(wide, text) ? text : "";
    }
    wide.resize(wide.size() * 2);
  }
  return "";
}

ProcessorLimit::ProcessorLimit(int count) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (count < 1 || !GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    return;
  }
  DWORD_PTR limited = 0;
  int taken = 0;
  for (DWORD_PTR m = process_mask; m != 0 && taken < count; m &= m - 1, ++taken) {
    limited |= m & (~m + 1);  // the lowest processor left
  }
  if (taken < count || !SetProcessAffinityMask(GetCurrentProcess(), limited)) return;
  saved_[0] = static_cast<uint64_t>(process_mask);
  active_ = true;
}

ProcessorLimit::~ProcessorLimit() {
  if (active_) SetProcessAffinityMask(GetCurrentProcess(), static_cast<DWORD_PTR>(saved_[0]));
}

BusyProcess::~BusyProcess() { stop(); }

// The command interpreter's endless loop (a step of 0 never reaches the end), in a job object
// that ends it when this process ends, however it ends.
bool BusyProcess::start() {
  stop();
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  group_ = reinterpret_cast<int64_t>(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) ||
      length == 0 || length >= MAX_PATH - 16) {
    close_handle(group_);
    return false;
  }
  std::wstring program = std::wstring(system, length) + L"\\cmd.exe";
  std::wstring command = L"cmd.exe /d /q /c \"for /l %i in (0,0,1) do rem\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    close_handle(group_);
    return false;
  }
  id_ = reinterpret_cast<int64_t>(process.hProcess);
  const bool assigned = AssignProcessToJobObject(job, process.hProcess) != 0;
  if (!assigned || ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    stop();
    return false;
  }
  CloseHandle(process.hThread);
  return true;
}

void BusyProcess::stop() {
  if (id_ != 0) {
    HANDLE process = reinterpret_cast<HANDLE>(id_);
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
  }
  close_handle(id_);
  close_handle(group_);
}

// Large pages need the lock-memory privilege enabled in the process token: the host enables it
// if it wants them (the library does not change the process's token); without it the request
// fails and the block takes ordinary pages.
bool PageBlock::allocate(size_t bytes, bool large_pages) {
  release();
  if (bytes == 0) return true;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize > 0 ? info.dwPageSize : 4096;
  const size_t large = large_pages ? GetLargePageMinimum() : 0;
  if (large != 0 && bytes >= large && bytes <= SIZE_MAX - large) {
    const size_t rounded = (bytes + large - 1) / large * large;
    void* p =
        VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE);
    if (p != nullptr) {
      data_ = static_cast<uint8_t*>(p);
      size_ = rounded;
      return true;
    }
  }
  if (bytes > SIZE_MAX - page) return false;
  const size_t rounded = (bytes + page - 1) / page * page;
  void* p = VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return false;
  data_ = static_cast<uint8_t*>(p);
  size_ = rounded;
  return true;
}

void PageBlock::release() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace brisel
