// The six exported C functions. Each clears or sets the process-wide last error, and none
// lets a C++ exception reach its caller (who may be C, C# or Python).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "api/process_state.h"
#include "brisel.h"
#include "completion/completion_driver.h"
#include "conversation/conversation.h"
#include "conversation/conversation_init.h"
#include "inference/forward.h"
#include "json/json_parser.h"
#include "probes/embedding.h"

namespace brisel {
namespace {

// Turns plain C calls into work on one shared process state, which holds the model, the tool
// index, the last error and a flag for an awaited tool result. The conversation lives inside the
// model, so a successful load must come before init or embed, and replacing the model means init
// has to run again before complete. Ordinary failures store a message and return -1 at the point
// where they are found. The outer catch blocks turn exceptions into the same kind of result, and
// complete also writes its failures as JSON into the caller's buffer.
constexpr const char* kInvalidModel = "invalid .tarn model";
constexpr const char* kLoadFailed = "failed to load .tarn model";
constexpr const char* kNoModel =
    "no model loaded; pass a .tarn model to brisel_load or build with embedded weights";
constexpr const char* kInitNotCalled = "brisel_init not called";
constexpr const char* kOutOfMemory = "out of memory";

// The view points into the caller's memory without copying, so it is good only while the exported
// call runs.
std::string_view text_or_empty(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Writes {"type":"error","error":"<message>"} piecewise so that it works without allocating
// (it also serves after an allocation failure). Messages are our own texts: no escaping.
void write_error_document(std::string_view message, char* out, int32_t capacity) {
  if (out == nullptr || capacity <= 0) return;
  const std::string_view pieces[] = {"{\"type\":\"error\",\"error\":\"", message, "\"}"};
  // One byte is kept back for the terminator, and n never passes room, so room - n cannot wrap.
  // With capacity 30, room is 29: the 25-byte opening fits, 4 bytes of the message follow, the
  // closing piece gets 0 and the terminator lands at out[29]. A document cut this way is no longer
  // complete JSON.
  size_t room = static_cast<size_t>(capacity) - 1;
  size_t n = 0;
  for (std::string_view piece : pieces) {
    size_t take = std::min(piece.size(), room - n);
    std::memcpy(out + n, piece.data(), take);
    n += take;
  }
  out[n] = '\0';
}

// The failure text for an exception that escaped an export other than brisel_load.
const char* escaped_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return "internal failure";
  }
}

int32_t load(const uint8_t* image, uint64_t length) {
  ProcessState& state = process_state();
  state.last_error.clear();
  if (image == nullptr || length <= 11) {
    state.set_error(kInvalidModel);
    return -1;
  }
  state.conversation.reset();
  state.model.reset();
  state.awaiting_tool_result = false;
  state.tool_index = ToolIndex{};  // vectors of one model never serve another
  state.model = Model::load(image, length);
  if (!state.model) {
    state.set_error(kLoadFailed);
    return -1;
  }
  state.conversation = std::make_unique<Conversation>();
  return 0;
}

int32_t embed(const char* text, float* out, int32_t out_capacity) {
  ProcessState& state = process_state();
  state.last_error.clear();
  if (!state.model) {
    state.set_error(kNoModel);
    return -1;
  }
  int64_t dimension = embedding_dimension(*state.model);
  if (dimension <= 0) {
    state.set_error("embedding readout unavailable");
    return -1;
  }
  if (out == nullptr) return static_cast<int32_t>(dimension);
  if (out_capacity < dimension) {
    state.set_error("embedding output buffer is too small");
    return -1;
  }
  Forward forward(*state.model);
  const int32_t cap = state.model->cache_capacity().cache_window;
  std::vector<float> vector = embed_text(*state.model, forward, text_or_empty(text), cap);
  // A model with non-finite weights gives a vector no caller can compare.
  const bool finite =
      std::all_of(vector.begin(), vector.end(), [](float x) { return std::isfinite(x); });
  if (static_cast<int64_t>(vector.size()) != dimension || !finite) {
    state.set_error("embedding failed");
    return -1;
  }
  std::memcpy(out, vector.data(), vector.size() * sizeof(float));
  return static_cast<int32_t>(dimension);
}

}  // namespace
}  // namespace brisel

using brisel::process_state;

extern "C" {

BRISEL_API const char* brisel_last_error(void) {
  // Reading the text cannot throw: c_str() of the stored string, "" when empty.
  return process_state().last_error.c_str();
}

BRISEL_API int32_t brisel_load(const uint8_t* image, uint64_t length) {
  try {
    return brisel::load(image, length);
  } catch (...) {
    // Whatever escaped, the half-built model is gone and no model stays loaded.
    brisel::ProcessState& state = process_state();
    state.conversation.reset();
    state.model.reset();
    state.set_error(brisel::kLoadFailed);
    return -1;
  }
}

BRISEL_API int32_t brisel_init(const char* context, const char* tools_json,
                               const char* tool_cache_path) {
  brisel::ProcessState& state = process_state();
  try {
    state.last_error.clear();
    if (!state.model) {
      state.set_error(brisel::kNoModel);
      return -1;
    }
    std::string error;
    int32_t result =
        brisel::init_conversation(*state.model, *state.conversation, brisel::text_or_empty(context),
                                  brisel::text_or_empty(tools_json),
                                  brisel::text_or_empty(tool_cache_path), state.tool_index, error);
    if (result < 0) {
      state.set_error(error);
      return -1;
    }
    state.awaiting_tool_result = false;
    return result;
  } catch (...) {
    state.set_error(brisel::escaped_failure_text(std::current_exception()));
    return -1;
  }
}

BRISEL_API void brisel_reset(void) {
  try {
    brisel::ProcessState& state = process_state();
    if (!state.model) return;
    brisel::reset_conversation(*state.conversation);
    state.awaiting_tool_result = false;
  } catch (...) {
    process_state().set_error(brisel::escaped_failure_text(std::current_exception()));
  }
}

BRISEL_API int32_t brisel_complete(const char* input, int32_t max_new_tokens, char* out,
                                   int32_t out_capacity) {
  brisel::ProcessState& state = process_state();
  try {
    state.last_error.clear();
    if (!state.model || !state.conversation->initialised) {
      state.set_error(brisel::kInitNotCalled);
      brisel::write_error_document(brisel::kInitNotCalled, out, out_capacity);
      return -1;
    }
    const std::string_view text = brisel::text_or_empty(input);
    const int64_t limit = state.model->config().max_positions;
    const int32_t budget =
        static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(max_new_tokens, limit)));
    // A tool result must be JSON; checked without a copy or a value tree, so a huge one costs
    // no memory here.
    if (state.awaiting_tool_result && !brisel::minified_is_json(text)) {
      state.awaiting_tool_result = false;
    }
    return brisel::complete_turn(*state.model, *state.conversation, text, budget,
                                 state.awaiting_tool_result, out, out_capacity,
                                 state.awaiting_tool_result);
  } catch (...) {
    const char* text = brisel::escaped_failure_text(std::current_exception());
    state.set_error(text);
    brisel::write_error_document(text, out, out_capacity);
    return -1;
  }
}

BRISEL_API int32_t brisel_embed(const char* text, float* out, int32_t out_capacity) {
  try {
    return brisel::embed(text, out, out_capacity);
  } catch (...) {
    process_state().set_error(brisel::escaped_failure_text(std::current_exception()));
    return -1;
  }
}

}  // extern "C"
