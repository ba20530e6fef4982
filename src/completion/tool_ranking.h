#pragma once
// Retrieval mode's choice of tools for one user input: every declared tool ranked by the
// similarity of its embedding to the input's, and the few best that a turn's tools block
// lists. The completion driver and `brisel render` both choose through here, so a rendered
// training sequence lists exactly the tools the engine would.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brisel {

class Model;
struct Conversation;

// Tools a turn's block lists at most.
inline constexpr size_t kToolsPerTurn = 5;

// Tool indices by similarity to `input`, best first (ties to the lower index, NaN last). Runs
// the input through the model on a side cache; the conversation's cache is untouched.
std::vector<int32_t> rank_tools(Model& model, Conversation& c, std::string_view input);

// The first kToolsPerTurn of a ranking, in declaration order.
std::vector<int32_t> turn_selection(std::span<const int32_t> ranked);

}  // namespace brisel
