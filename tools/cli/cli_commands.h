#pragma once
// Subcommands of the brisel command-line program. Each takes the arguments after its name
// and returns the process exit code.

#include <string>
#include <vector>

namespace brisel {

int run_gen(const std::vector<std::string>& args);
int run_pack(const std::vector<std::string>& args);
int run_inspect(const std::vector<std::string>& args);
int run_tokenize(const std::vector<std::string>& args);
int run_detokenize(const std::vector<std::string>& args);
int run_tools(const std::vector<std::string>& args);
int run_embed(const std::vector<std::string>& args);
int run_repair(const std::vector<std::string>& args);
int run_chat(const std::vector<std::string>& args);
int run_bench(const std::vector<std::string>& args);
int run_render(const std::vector<std::string>& args);
int run_logprobs(const std::vector<std::string>& args);
// Built only where the HTTP library is available (BRISEL_SERVE).
int run_serve(const std::vector<std::string>& args);

}  // namespace brisel
