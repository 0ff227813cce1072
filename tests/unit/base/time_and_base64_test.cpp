#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/gotime.h"

namespace zx {
namespace {

struct ParseCase {
  const char* text;
  bool ok;
  std::int64_t unixMillis;
};

TEST(ParseRfc3339, AcceptsTheLayoutAndRefusesTheRest) {
  const ParseCase cases[] = {
      {"2022-10-12T00:00:15.064Z", true, 1665532815064},
      {"2022-10-12T00:00:15Z", true, 1665532815000},
      {"2022-10-12T02:00:15+02:00", true, 1665532815000},
      {"2022-10-11T23:30:15-00:30", true, 1665532815000},
      {"2022-10-12T00:00:15.123456789Z", true, 1665532815123},
      {"1969-12-31T23:59:59.5Z", true, -500},
      {"2024-02-29T00:00:00Z", true, 1709164800000},
      {"2022-10-12t00:00:15Z", false, 0},   // lower-case t
      {"2022-10-12T00:00:15", false, 0},    // no zone
      {"2022-10-12T00:00:15z", false, 0},   // lower-case z
      {"2022-10-12 00:00:15Z", false, 0},   // blank instead of T
      {"2022-10-12T00:00:15.Z", false, 0},  // empty fraction
      {"2022-10-12T00:00:15+0200", false, 0},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2022-13-01T00:00:00Z", false, 0},
      {"2022-10-12T24:00:00Z", false, 0},
      {"2022-10-12T00:00:15Zjunk", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time.time_since_epoch()).count(),
                c.unixMillis)
          << c.text;
    }
  }
}

TEST(UnixSeconds, FloorsTowardsNegativeInfinity) {
  EXPECT_EQ(UnixSeconds(ParseRfc3339("2022-10-12T00:00:15.999Z")->time), 1665532815);
  EXPECT_EQ(UnixSeconds(ParseRfc3339("1969-12-31T23:59:59.5Z")->time), -1);
}

TEST(GoFormatting, DurationsAndTimes) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatDuration(300s), "5m0s");
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(3h + 1s), "3h0m1s");
  EXPECT_EQ(FormatDuration(2ms), "2ms");
  EXPECT_EQ(FormatTimeDefault(*ParseRfc3339("2022-10-12T00:00:15.064Z")), "2022-10-12 00:00:15.064 +0000 UTC");
  EXPECT_EQ(FormatTimeDefault(*ParseRfc3339("2022-10-12T02:00:15+02:00")), "2022-10-12 02:00:15 +0200 +0200");
}

TEST(Base64, RoundTripsAndDecodesStrictly) {
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\x00\xff\x10", 3)};
  for (const auto& s : samples) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.ok()) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm9v YmFy", "Zm8=Zm8=", "Zm=8", "Zm9-", "Zm9_", "Zm9=\n", "Zn==", "Zm9="}) {
    // "Zn==" and "Zm9=" carry non-zero bits under the padding.
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace zx
