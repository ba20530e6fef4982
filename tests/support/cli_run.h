#pragma once
// Runs the brisel program as a user does, with its standard output and error kept apart, for
// the tests of the JSON-lines commands.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scratch_dir.h"

namespace brisel {

struct CliResult {
  int exit_code = -1;
  std::string out, err;
};

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `arguments` go to the shell as written; the streams land in files of `scratch`. `program`
// is the brisel program unless another copy of it is named.
inline CliResult run_brisel(const ScratchDir& scratch, const std::string& arguments,
                            const std::string& program = BRISEL_CLI_PROGRAM) {
  const std::string out = scratch.file("cli.out"), err = scratch.file("cli.err");
  const std::string command = "'" + program + "' " + arguments + " >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  CliResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_text_file(out);
  r.err = read_text_file(err);
  return r;
}

struct CliRun {
  int exit_code = -1;
  std::string output;  // standard output and error together, in the order written
};

// `arguments` go to the shell as written.
inline CliRun run_brisel_merged(const std::string& arguments) {
  CliRun r;
  const std::string command = std::string("'") + BRISEL_CLI_PROGRAM + "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace brisel
