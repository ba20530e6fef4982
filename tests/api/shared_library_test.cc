// The shared library as a host sees it: exactly six exported names, and a fresh process state
// (this test is the only user of the library it opens).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Looks at the built library from outside: its dynamic symbol table is listed with nm, and its
// functions are reached through dlopen and dlsym. If nm cannot be run the set of names stays
// empty, so the comparison with the expected six fails instead of passing unnoticed.
std::set<std::string> exported_names(const std::string& library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The name is the last field of a line: "0000000000001120 T brisel_load" gives "brisel_load".
    size_t space = text.find_last_of(' ');
    names.insert(space == std::string::npos ? text : text.substr(space + 1));
  }
  pclose(pipe);
  return names;
}

TEST(SharedLibrary, ExportsExactlyTheSixFunctions) {
  std::set<std::string> expected = {"brisel_last_error", "brisel_load",     "brisel_init",
                                    "brisel_reset",      "brisel_complete", "brisel_embed"};
  // Set equality works both ways, so an extra export fails as surely as a missing one.
  EXPECT_EQ(exported_names(BRISEL_SHARED_LIBRARY), expected);
}

TEST(SharedLibrary, FreshLibraryHasNoErrorAndNoModel) {
  void* handle = dlopen(BRISEL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using LastError = const char* (*)();
  using Init = int32_t (*)(const char*, const char*, const char*);
  using Complete = int32_t (*)(const char*, int32_t, char*, int32_t);
  auto last_error = reinterpret_cast<LastError>(dlsym(handle, "brisel_last_error"));
  auto init = reinterpret_cast<Init>(dlsym(handle, "brisel_init"));
  auto complete = reinterpret_cast<Complete>(dlsym(handle, "brisel_complete"));
  // Stops here if a name was not found, since calling a null pointer would crash the test.
  ASSERT_TRUE(last_error && init && complete);

  // Has to be the first call into the library, before a failure sets a text; the result is an
  // empty string, not null.
  const char* first = last_error();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "");
  EXPECT_EQ(init(nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(last_error(),
               "no model loaded; pass a .tarn model to brisel_load or build with embedded weights");
  char out[64];
  EXPECT_EQ(complete("hi", 8, out, sizeof(out)), -1);
  EXPECT_STREQ(out, "{\"type\":\"error\",\"error\":\"brisel_init not called\"}");
  // Comes last because the function pointers, and texts the library may own, are not valid after
  // unloading.
  dlclose(handle);
}

}  // namespace
