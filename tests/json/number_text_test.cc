/*
 * Checks number formatting and parsing against printf and strtod behaviour, and checks that
 * neither depends on the process locale. Tables fix the rounding, exponent and range edges, then a
 * random test compares both directions with the C library under the "C" locale. A last test takes
 * a snapshot of many conversions and repeats it under a locale that uses a decimal comma. Tests
 * that change the locale hold a guard, so that later tests in the same process are not affected.
 */
#include "json/number_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "json/canonical_json.h"

namespace brisel {
namespace {

// Restores the process locale when a test leaves.
class LocaleGuard {
 public:
  // Passing null only queries the locale. The name is copied because a later setlocale call may
  // overwrite the returned string.
  LocaleGuard() : saved_(std::setlocale(LC_ALL, nullptr)) {}
  ~LocaleGuard() { std::setlocale(LC_ALL, saved_.c_str()); }
  // A copy would restore the locale a second time, at the end of its own life.
  LocaleGuard(const LocaleGuard&) = delete;
  LocaleGuard& operator=(const LocaleGuard&) = delete;

 private:
  std::string saved_;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

struct FormatCase {
  double value;
  int precision;
  std::string_view expected;
};

TEST(FormatGeneral, MatchesPrintfG) {
  // The scientific form is used when the decimal exponent is below -4 or not below the precision.
  // So 100 at precision 2 (exponent 2) gives 1e+02, while 123456 at precision 6 (exponent 5) stays
  // plain. Trailing zeros are dropped.
  const FormatCase cases[] = {
      {0.1, 17, "0.10000000000000001"},
      {0.1, 1, "0.1"},
      {1e16, 1, "1e+16"},
      {100, 2, "1e+02"},
      {123456, 6, "123456"},
      {1234567, 6, "1.23457e+06"},
      {0.0001, 3, "0.0001"},
      {0.00001, 3, "1e-05"},
      {2.5, 0, "2"},  // precision 0 acts as 1; ties go to even
      {1.5, -1, "1.5"},
      {-0.0, 3, "-0"},
      {5e-324, 3, "4.94e-324"},
      {kInf, 3, "inf"},
      {-kInf, 3, "-inf"},
      // Exact expansion of 0.1; huge precision adds no zeros.
      {0.1, 5000, "0.1000000000000000055511151231257827021181583404541015625"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " %." << c.precision << "g");
    EXPECT_EQ(format_general(c.value, c.precision), c.expected);
  }
}

TEST(FormatScientific, MatchesPrintfE) {
  // Rounding can carry into a new digit: 9.96 with one decimal becomes 10.0, which is written
  // 1.0e+01. A negative precision acts as the default of six decimals.
  const FormatCase cases[] = {
      {1234.5, 2, "1.23e+03"},   {0.0, 0, "0e+00"},        {-1.5e-7, 3, "-1.500e-07"},
      {1e300, 1, "1.0e+300"},    {5e-324, 2, "4.94e-324"}, {9.96, 1, "1.0e+01"},
      {1.0, -1, "1.000000e+00"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " %." << c.precision << "e");
    EXPECT_EQ(format_scientific(c.value, c.precision), c.expected);
  }
  const std::string wide = format_scientific(1.0, 1500);
  EXPECT_EQ(wide, "1." + std::string(1500, '0') + "e+00");
}

TEST(FormatFixed, MatchesPrintfF) {
  const FormatCase cases[] = {
      {1.25, 1, "1.2"},    // exact tie goes to even
      {2.675, 2, "2.67"},  // the double is just below 2.675
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {1234.5678, 4, "1234.5678"},
      {-0.04, 1, "-0.0"},
      {1e21, 0, "1000000000000000000000"},
      {1.5, -1, "1.500000"},
      {kInf, 2, "inf"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " %." << c.precision << "f");
    EXPECT_EQ(format_fixed(c.value, c.precision), c.expected);
  }
  EXPECT_EQ(format_fixed(0.5, 2000), "0.5" + std::string(1999, '0'));
  // 312 is the sign, 309 integer digits, the point and one decimal.
  EXPECT_EQ(format_fixed(-1.7976931348623157e308, 1).size(), 312u);
}

TEST(ParseDoublePrefix, ReadsLongestDecimalPrefix) {
  // consumed counts the bytes that belong to the number, and 0 means there is none. overflow is
  // set only when the value is too large; a value too small to represent gives zero with the flag
  // clear.
  struct Case {
    std::string input;
    double value;
    size_t consumed;
    bool overflow;
  };
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  // An exponent without digits is not consumed, so "1e+" uses one byte. Digits and exponent must
  // be weighed together: 1 followed by 400 zeros and e-400 is exactly 1, though the digits alone
  // exceed the range, while 0.00000000001e320 is 1e309 and overflows, though its digits alone are
  // tiny.
  const Case cases[] = {
      {"1.5", 1.5, 3, false},
      {"+2", 2.0, 2, false},
      {"-0.25", -0.25, 5, false},
      {".5", 0.5, 2, false},
      {"5.", 5.0, 2, false},
      {"00012", 12.0, 5, false},
      {"1e5x", 1e5, 3, false},
      {"1E-2", 0.01, 4, false},
      {"1e", 1.0, 1, false},
      {"1e+", 1.0, 1, false},
      {"1.5.3", 1.5, 3, false},
      {"12abc", 12.0, 2, false},
      {"0x10", 0.0, 1, false},
      {".", 0.0, 0, false},
      {"e5", 0.0, 0, false},
      {"-", 0.0, 0, false},
      {"+.e1", 0.0, 0, false},
      {"", 0.0, 0, false},
      {" 1", 0.0, 0, false},
      {"inf", 0.0, 0, false},
      {"nan", 0.0, 0, false},
      {"9007199254740993", 9007199254740992.0, 16, false},  // halfway: ties to even
      {"1" + std::string(400, '0') + "e-400", 1.0, 406, false},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1, 57, false},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), 22, false},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min(), 23, false},
      {"2.2250738585072009e-308", 2.2250738585072009e-308, 23, false},  // largest subnormal
      {"5e-324", min_subnormal, 6, false},
      {"2.4703282292062328e-324", min_subnormal, 23, false},  // just above half: rounds up
      {"2.4703282292062327e-324", 0.0, 23, false},            // just below half: underflow
      {"1e-400", 0.0, 6, false},
      {"0.000001e-99999999999999999999", 0.0, 30, false},
      {"0e99999", 0.0, 7, false},
      {"1.7976931348623159e308", kInf, 22, true},
      {"1e999", kInf, 5, true},
      {"-1e999", -kInf, 6, true},
      {"1e99999999999999999999", kInf, 22, true},
      {"0.00000000001e320", kInf, 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const DoublePrefix read = parse_double_prefix(c.input);
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.consumed, c.consumed);
    EXPECT_EQ(read.overflow, c.overflow);
  }

  // Underflow and negative zero keep the token's sign.
  EXPECT_TRUE(std::signbit(parse_double_prefix("-1e-400").value));
  // Negative zero compares equal to zero, so the table above cannot see a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(parse_double_prefix("-0").value));
  EXPECT_FALSE(std::signbit(parse_double_prefix("1e-400").value));
}

// The C library in the "C" locale is the reference for both directions.
TEST(NumberText, MatchesCLibraryInCLocale) {
  LocaleGuard guard;
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // The fixed seed gives the same build the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  char expected[512];
  for (int i = 0; i < 3000; ++i) {
    // Random bit patterns cover subnormals and every exponent; scaled uniforms cover the
    // ranges the library formats.
    uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof(v));
    // Even rounds replace the raw pattern. The shift leaves 53 bits, which a double holds exactly,
    // and the scale runs from 2^-70 to 2^9, so results stay below 2^62.
    if (i % 2 == 0)
      v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 70);
    // Raw patterns include infinities and NaN, and NaN would fail the equality checks below even
    // when read correctly.
    if (!std::isfinite(v)) continue;
    const int precision = static_cast<int>(rng() % 21);
    SCOPED_TRACE(testing::Message() << std::hexfloat << v << " precision " << precision);
    std::snprintf(expected, sizeof(expected), "%.*g", precision, v);
    ASSERT_EQ(format_general(v, precision), expected);
    std::snprintf(expected, sizeof(expected), "%.*e", precision, v);
    ASSERT_EQ(format_scientific(v, precision), expected);
    // Below 1e30 the fixed form has at most 30 integer digits and 20 decimals, instead of hundreds
    // of digits for the largest values.
    if (std::fabs(v) < 1e30) {
      std::snprintf(expected, sizeof(expected), "%.*f", precision, v);
      ASSERT_EQ(format_fixed(v, precision), expected);
    }
    // Reading back "%.17g" and a shortened, signed, exponent-shifted form.
    std::string shifted = "+";
    // The suffix exercises different stops. "+0.5e-3x" ends before the x, "+1e-05e-3x" ends before
    // the second exponent, and a negative value gives "+-", from which nothing can be read.
    shifted.append(format_general(v, precision)).append("e-3x");
    for (const std::string& text : {format_general(v, 17), shifted}) {
      // strtod sets errno on a range error but does not clear it on success, so an old value would
      // look like an overflow.
      errno = 0;
      char* end = nullptr;
      const double reference = std::strtod(text.c_str(), &end);
      const DoublePrefix read = parse_double_prefix(text);
      ASSERT_EQ(read.value, reference) << text;
      ASSERT_EQ(read.consumed, static_cast<size_t>(end - text.c_str())) << text;
      // ERANGE can also be reported for underflow; requiring an infinite result singles out
      // overflow.
      ASSERT_EQ(read.overflow, errno == ERANGE && std::isinf(reference)) << text;
    }
  }
}

// Joins the results of the formatters, the prefix reader and the canonical writer into one string,
// so a single comparison covers them under a given locale.
std::string conversions_snapshot() {
  std::string out;
  for (const double v : {1234.5678, -0.5, 1e-7, 3.0}) {
    out += format_general(v, 6) + "|" + format_scientific(v, 3) + "|" + format_fixed(v, 1) + "|" +
           format_fixed(v, 4) + "|";
  }
  // In the last two texts the comma must end the number in any locale: "0,5" reads as 0 with one
  // byte consumed, shown as 0/1. A reader that followed a comma locale would give 0.5/3.
  for (const char* text : {"1.5", "-2.25e3", "0,5", "7,25"}) {
    const DoublePrefix read = parse_double_prefix(text);
    out += format_general(read.value, 17) + "/" + std::to_string(read.consumed) + "|";
  }
  size_t pos = 0;
  scan_json_value(R"([1.50, -2.5e-7, 1e3])", pos, out);
  return out;
}

TEST(NumberText, IgnoresDecimalCommaLocale) {
  LocaleGuard guard;
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // Checking the snapshot against literal text first ensures that the later comparison is not
  // between two equally wrong strings.
  const std::string in_c = conversions_snapshot();
  EXPECT_EQ(in_c,
            "1234.57|1.235e+03|1234.6|1234.5678|-0.5|-5.000e-01|-0.5|-0.5000|1e-07|1.000e-07|0.0|"
            "0.0000|3|3.000e+00|3.0|3.0000|1.5/3|-2250/7|0/1|7/1|[1.5,-2.5e-07,1000.0]");

  // Debian ships these only after `locale-gen` (package "locales").
  const char* found = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                           "nl_NL.UTF-8", "ru_RU.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"}) {
    // setlocale returns null and changes nothing when a locale is not installed. The decimal point
    // is checked as well, because only a locale that really uses a comma makes the test
    // meaningful.
    if (std::setlocale(LC_ALL, name) != nullptr &&
        std::string_view(localeconv()->decimal_point) == ",") {
      found = name;
      break;
    }
  }
  if (found == nullptr) {
    GTEST_SKIP() << "no decimal-comma locale installed (Debian: install \"locales\" and generate "
                    "de_DE.UTF-8)";
  }
  SCOPED_TRACE(found);
  EXPECT_EQ(conversions_snapshot(), in_c);
}

}  // namespace
}  // namespace brisel
