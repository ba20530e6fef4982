# The test program of the Windows build, run under wine. GoogleTest is built from Debian's
# source package with the same compiler. Left out, with why:
#  - tests/api/shared_library_test.cc: loads the library with dlopen (the Windows host program
#    examples/windows_host.c loads brisel.dll with LoadLibrary instead);
#  - tests/tokenizer/sentencepiece_diff_test.cc: its oracle is the Linux sentencepiece library;
#  - tests/runtime/platform_posix_test.cc: what only the POSIX layer promises;
#  - tests/cli/*: they drive the brisel program through a POSIX shell;
#  - tests/serve/*: brisel serve is not part of the Windows build.
# The tests whose oracle is Python's jsonschema skip themselves when it cannot be run.
enable_testing()
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main)
  target_compile_options(${target} PRIVATE -Wno-error)
endforeach()

file(GLOB_RECURSE BRISEL_TEST_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/*.cc ${PROJECT_SOURCE_DIR}/tests/*.c)
list(FILTER BRISEL_TEST_SOURCES EXCLUDE REGEX
  "tests/(api/shared_library_test|tokenizer/sentencepiece_diff_test|runtime/platform_posix_test|cli/[^/]*|serve/[^/]*)\\.cc$")
brisel_test_program("${BRISEL_TEST_SOURCES}")
target_link_libraries(brisel_tests PRIVATE gtest gtest_main)
add_test(NAME windows_tests COMMAND brisel_tests)
# A program that crashes under wine may still exit with 0: only the suite's own summary passes.
set_tests_properties(windows_tests PROPERTIES TIMEOUT 1800
  PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests"
  FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]|Unhandled exception")

# The C host: brisel.dll through LoadLibrary, one turn of the default model.
add_executable(windows_host ${PROJECT_SOURCE_DIR}/examples/windows_host.c)
add_dependencies(windows_host brisel)
add_test(NAME windows_host
  COMMAND windows_host $<TARGET_FILE:brisel> ${PROJECT_SOURCE_DIR}/models/default.tarn
    ${PROJECT_SOURCE_DIR}/examples/smart_home.json "turn on the kitchen lights")
set_tests_properties(windows_host PROPERTIES TIMEOUT 300
  PASS_REGULAR_EXPRESSION "\"function_calls\":.*embedding dimension [1-9]")
