#pragma once
// Whole-file reads and writes for the command-line program.

#include <cstdint>
#include <string>
#include <vector>

namespace brisel {

// False with `error` set when the file cannot be read.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace brisel
