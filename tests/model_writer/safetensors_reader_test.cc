// Tests of the safetensors reader: exact conversion of the three dtypes, and one row per
// container rule for the files it must refuse.

#include "model_writer/safetensors_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/little_endian.h"
#include "support/safetensors_writer.h"

namespace brisel {
namespace {

// Assembles safetensors files in memory from a JSON header and a data block, then checks what the
// reader returns or why it refuses. One test stores known bit patterns and compares shapes and
// converted floats; the other runs a table of malformed files and looks for a part of the error
// message. This helper supplies zeroed data, 16 bytes unless told otherwise, so header cases with
// offsets up to 16 stay inside the data and fail for the rule they target.
std::vector<uint8_t> with_header(const std::string& header, size_t data_bytes = 16) {
  return safetensors_bytes(header, std::vector<uint8_t>(data_bytes, 0));
}

TEST(ReadSafetensors, ConvertsEachDtypeExactly) {
  // F16 0x0001 is the smallest subnormal 2^-24, 0xFBFF is -65504; BF16 0x3F81 is 1 + 2^-7.
  std::vector<uint8_t> data(16);
  // The stores follow the data_offsets in the header below: two F32 values in bytes 0 to 7, two
  // F16 in 8 to 11 and one BF16 each at 12 and 14. Moving one means changing both places.
  store_f32(&data[0], 0.1f);
  store_f32(&data[4], -3.0e38f);
  store_u16(&data[8], 0x0001);
  store_u16(&data[10], 0xFBFF);
  store_u16(&data[12], 0x3F81);
  // Only the sign bit is set, which is negative zero in BF16.
  store_u16(&data[14], 0x8000);
  // Two shapes are edge cases: the empty shape of b is a scalar with one element, and [0,5] has
  // none, so e begins and ends at 14. The spaces after the closing brace check that trailing
  // padding in the header is accepted.
  const std::string header = R"({"__metadata__":{"format":"pt"},)"
                             R"("f":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                             R"("h":{"dtype":"F16","shape":[1,2],"data_offsets":[8,12]},)"
                             R"("b":{"dtype":"BF16","shape":[],"data_offsets":[12,14]},)"
                             R"("e":{"dtype":"F32","shape":[0,5],"data_offsets":[14,14]},)"
                             R"("z":{"dtype":"BF16","shape":[1],"data_offsets":[14,16]}}   )";
  const std::vector<uint8_t> file = safetensors_bytes(header, data);
  std::string message;
  const auto parsed = read_safetensors(file, &message);
  ASSERT_TRUE(parsed) << message;
  ASSERT_EQ(parsed->tensors.size(), 5u);
  struct Expected {
    const char* name;
    std::vector<uint64_t> shape;
    std::vector<float> values;
  } expected[] = {
      {"f", {2}, {0.1f, -3.0e38f}},
      {"h", {1, 2}, {std::ldexp(1.0f, -24), -65504.0f}},
      {"b", {}, {1.0f + std::ldexp(1.0f, -7)}},
      {"e", {0, 5}, {}},
      {"z", {1}, {-0.0f}},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    // Results are matched by position, so the expected rows must stay in the order of the header
    // entries.
    const SafetensorsTensor& t = parsed->tensors[i];
    EXPECT_EQ(t.name, e.name);
    EXPECT_EQ(t.shape, e.shape);
    // Stops the test on a wrong count, because the loop below indexes both arrays with the same k.
    ASSERT_EQ(t.element_count, e.values.size());
    std::vector<float> values(t.element_count);
    // Converts the full range from element 0. For e the count is 0 and the output pointer may be
    // null.
    tensor_values(t, 0, t.element_count, values.data());
    for (size_t k = 0; k < values.size(); ++k) {
      EXPECT_EQ(values[k], e.values[k]);
      // Equality alone would accept 0 for the -0 stored in z.
      EXPECT_EQ(std::signbit(values[k]), std::signbit(e.values[k]));
    }
  }
}

TEST(ReadSafetensors, RefusesBrokenContainers) {
  // Valid fields without the enclosing braces, so that a case can append an extra or repeated
  // field. The numbers agree: 2 elements of 4 bytes fill offsets 0 to 8.
  const std::string t = R"("dtype":"F32","shape":[2],"data_offsets":[0,8])";
  std::vector<uint8_t> past_end = with_header("{}");
  // Overwrites the leading length field with the size of the whole file. Only size - 8 bytes
  // follow that field, so the claimed header runs 8 bytes past the end.
  store_u64(past_end.data(), past_end.size());
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    // Part of the message the reader must give; most rows start with the tensor name, so the
    // report also has to point at the right entry. Several rows aim at arithmetic limits:
    // 4611686018427387904 is 2^62, and times 4 bytes it would wrap to 0 in 64 bits, while
    // 4294967296 squared is 2^64 and must be refused even though a later dimension is 0.
    const char* expected;
  } cases[] = {
      {"shorter than the length field", {1, 0, 0}, "shorter"},
      {"header length past the end", past_end, "past the end"},
      {"header above the cap",
       safetensors_bytes(std::string(kMaxSafetensorsHeaderBytes + 1, ' '), {}), "limit"},
      {"header not an object", with_header("[]"), "not a JSON object"},
      {"header not JSON", with_header(R"({"a":)"), "not a JSON object"},
      {"entry not an object", with_header(R"({"a":[1]})"), "a: entry is not an object"},
      {"missing field", with_header(R"({"a":{"dtype":"F32","shape":[2]}})"),
       "a: missing field data_offsets"},
      {"extra field", with_header(R"({"a":{)" + t + R"(,"strides":[1]}})"), "a: unknown field"},
      {"repeated field", with_header(R"({"a":{)" + t + R"(,"dtype":"F32"}})"),
       "a: repeated field dtype"},
      {"dtype not a string", with_header(R"({"a":{"dtype":4,"shape":[2],"data_offsets":[0,8]}})"),
       "a: dtype"},
      {"dtype not accepted",
       with_header(R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})"), "a: dtype F64"},
      {"negative dimension",
       with_header(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})"), "a: shape"},
      {"fractional dimension",
       with_header(R"({"a":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})"), "a: shape"},
      {"shape not an array", with_header(R"({"a":{"dtype":"F32","shape":2,"data_offsets":[0,8]}})"),
       "a: shape"},
      {"shape product overflows",
       with_header(
           R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,0],"data_offsets":[0,0]}})"),
       "a: shape product overflows"},
      {"byte count overflows",
       with_header(R"({"a":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,8]}})"),
       "a: data_offsets hold 8 bytes"},
      {"offsets not a pair",
       with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8,9]}})"),
       "a: data_offsets"},
      {"offset beyond 64 bits",
       with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,18446744073709551616]}})"),
       "a: data_offsets"},
      {"begin after end", with_header(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})"),
       "a: data_offsets"},
      {"end past the data",
       with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[12,20]}})"),
       "a: data_offsets end at 20"},
      {"byte count differs from the shape",
       with_header(R"({"a":{"dtype":"F16","shape":[2],"data_offsets":[0,8]}})"),
       "a: data_offsets hold 8 bytes"},
      {"overlapping regions",
       with_header(R"({"a":{)" + t + R"(},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})"),
       "b: data overlaps the data of a"},
      {"repeated tensor", with_header(R"({"a":{)" + t + R"(},"a":{)" + t + "}}"),
       "a: appears twice"},
      {"metadata not strings", with_header(R"({"__metadata__":{"n":1}})"), "__metadata__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_FALSE(read_safetensors(c.file, &message));
    // A refusal alone is not enough, since a malformed file could trip a different rule first.
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace brisel
