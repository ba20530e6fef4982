#pragma once
// Whole-file reads and writes for the command-line program.

#include <cstdint>
#include <string>
#include <vector>

namespace brisel {

// False with `error` set when the file cannot be read.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);
// read_file that prints "brisel: <error>" on standard error when the file cannot be read.
bool read_file_or_report(const std::string& path, std::vector<uint8_t>& bytes);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace brisel
