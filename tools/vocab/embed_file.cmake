# cmake -DINPUT=file -DOUTPUT=file.cc -DFUNCTION=name -P embed_file.cmake
# Writes a C++ source defining `std::string_view brisel::FUNCTION()` that returns the bytes of
# INPUT, so that a program carries the file without reading it at run time.
foreach(var INPUT OUTPUT FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# 0x.., for every byte, 24 bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 24 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} by embed_file.cmake; do not edit.\n"
  "#include <string_view>\n"
  "namespace brisel {\n"
  "namespace {\n"
  "// The file's bytes and a terminating 0, so that an empty file still makes an array.\n"
  "constexpr unsigned char kBytes[] = {\n${bytes}0};\n"
  "}  // namespace\n"
  "std::string_view ${FUNCTION}() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});\n"
  "}\n"
  "}  // namespace brisel\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
