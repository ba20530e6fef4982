/* libbrisel: on-device function calling with a small quantised transformer.
 *
 * The library holds one process-wide model and one conversation inside it. Calls must not
 * overlap: use the library from one thread at a time. Every string argument is a
 * NUL-terminated UTF-8 byte string; a null pointer is read as the empty string. Failures
 * return -1 and leave a message readable through brisel_last_error(). No C++ exception
 * ever leaves these functions.
 *
 * Typical use:
 *   brisel_load(bytes, size);                  // a .tarn model image, copied
 *   brisel_init(context, tools_json, NULL);    // declare context and tools once
 *   brisel_complete("turn on the lights", 256, buf, sizeof buf);   // one JSON document
 */
#ifndef BRISEL_H_
#define BRISEL_H_

#include <stddef.h>
#include <stdint.h>

/* The library's version. It is set here and nowhere else: the build reads these lines (and
 * refuses a string that disagrees with the numbers). The major number is the one of the
 * shared library's name (libbrisel.so.1): it changes when the interface changes
 * incompatibly. */
#define BRISEL_VERSION_MAJOR 1
#define BRISEL_VERSION_MINOR 0
#define BRISEL_VERSION_PATCH 0
#define BRISEL_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#if defined(BRISEL_BUILDING)
#define BRISEL_API __declspec(dllexport)
#else
#define BRISEL_API __declspec(dllimport)
#endif
#else
#define BRISEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The message of the most recent failure, or "" when there is none. Never null. The text
 * stays valid until the next call of any brisel_ function. Clears nothing. */
BRISEL_API const char* brisel_last_error(void);

/* Replaces the current model with the .tarn image of `length` bytes at `image`. The bytes
 * are copied: the caller may free them when this returns.
 * Returns 0 on success, -1 on failure:
 *   "invalid .tarn model"        image is null or length <= 11 (the current model stays);
 *   "failed to load .tarn model" anything else (no model is loaded afterwards). */
BRISEL_API int32_t brisel_load(const uint8_t* image, uint64_t length);

/* Declares the conversation: `context` is a JSON object of device facts or free text used
 * as the system turn; `tools_json` is a JSON array of function declarations;
 * `tool_cache_path` optionally names a file that caches tool embeddings (null or "" for
 * none; UTF-8 like every string, also on Windows, where it reaches the wide file API).
 * Returns the number of tokens of the static prefix (>= 1), or -1. */
BRISEL_API int32_t brisel_init(const char* context, const char* tools_json,
                               const char* tool_cache_path);

/* Returns the conversation to the state right after brisel_init. Without a model it does
 * nothing. */
BRISEL_API void brisel_reset(void);

/* Runs one turn on `input` (the user's words, or a JSON tool result right after a call)
 * generating at most `max_new_tokens` tokens, and writes the JSON result document into
 * `out`, truncated to out_capacity - 1 bytes and NUL-terminated. `out` may be null or
 * out_capacity <= 0: the turn still runs. Returns the number of generated tokens, or -1
 * (with an error document {"type":"error","error":...} in `out`) when brisel_init has not
 * succeeded since the model was loaded. */
BRISEL_API int32_t brisel_complete(const char* input, int32_t max_new_tokens, char* out,
                                   int32_t out_capacity);

/* Writes the L2-normalised embedding of `text` into `out` (at most out_capacity floats) and
 * returns its dimension. With `out` null it only returns the dimension. Needs a loaded
 * model, not brisel_init. Returns -1 on failure. */
BRISEL_API int32_t brisel_embed(const char* text, float* out, int32_t out_capacity);

#ifdef __cplusplus
}
#endif

#endif /* BRISEL_H_ */
