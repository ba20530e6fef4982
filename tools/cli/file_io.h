#pragma once
// Whole-file reads and writes for the command-line program.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/platform.h"

namespace brisel {

// False with `error` set when the file cannot be read.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);
// read_file that prints "brisel: <error>" on standard error when the file cannot be read.
bool read_file_or_report(const std::string& path, std::vector<uint8_t>& bytes);
// The whole of a regular file in a page block of its own, which goes back to the system
// as soon as the block is released (a vector's memory may stay with the allocator); prints
// "brisel: <error>" and gives false when the file cannot be read.
bool read_file_pages_or_report(const std::string& path, PageBlock& block, uint64_t& size);
// A file's size without reading it; prints "brisel: <error>" and gives false when it cannot.
bool file_size_or_report(const std::string& path, uint64_t& size);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace brisel
