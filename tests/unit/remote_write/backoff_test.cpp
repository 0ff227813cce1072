// The pauses between failed attempts: their growth, their jitter, and how a
// Retry-After bounds them.
#include "remote_write/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zx::remote_write {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A random source that plays the given draws in turn, the last one from then on.
std::function<double()> Draws(std::vector<double> draws) {
  auto i = std::make_shared<std::size_t>(0);
  return [draws, i] { return draws.at(std::min((*i)++, draws.size() - 1)); };
}

BackoffOptions Options(std::vector<double> draws) {
  return BackoffOptions{seconds(1), seconds(16), seconds(60), Draws(std::move(draws))};
}

// Each pause lies between the first and three times the one before, capped:
// the highest draws triple it, the lowest fall back to the first.
TEST(Backoff, PausesGrowWithinTheirBoundsAndStopAtTheCap) {
  struct Case {
    std::string name;
    std::vector<double> draws;
    std::vector<milliseconds> pauses;
  };
  for (const Case& c : {
           Case{"HighestDraws", {1.0}, {seconds(3), seconds(9), seconds(16), seconds(16)}},
           Case{"LowestDraws", {0.0}, {seconds(1), seconds(1), seconds(1)}},
           Case{"Halfway", {0.5}, {seconds(2), milliseconds(3500), milliseconds(5750), milliseconds(9125)}},
       }) {
    SCOPED_TRACE(c.name);
    Backoff b(Options(c.draws));
    for (std::size_t i = 0; i < c.pauses.size(); ++i) EXPECT_EQ(b.Failed(), c.pauses[i]) << "failure " << i + 1;
    EXPECT_EQ(b.Failures(), static_cast<int>(c.pauses.size()));
  }
}

// A Retry-After is a floor up to its cap, with up to a tenth of it added at
// random so that environments told the same do not all return together.
TEST(Backoff, RetryAfterIsAFloorUpToItsCapWithJitterOnTop) {
  struct Case {
    std::string name;
    milliseconds retryAfter;
    double draw;
    milliseconds pause;
  };
  for (const Case& c : {
           Case{"Honoured", seconds(60), 0.0, seconds(60)},
           Case{"WithJitter", seconds(60), 1.0, seconds(66)},
           Case{"Capped", seconds(3600), 0.0, seconds(60)},
           Case{"ShortOnesStillSpread", seconds(2), 1.0, seconds(3)},
           Case{"ZeroKeepsTheBackoff", seconds(0), 0.0, seconds(1)},
       }) {
    SCOPED_TRACE(c.name);
    Backoff b(Options({c.draw}));
    EXPECT_EQ(b.Failed(c.retryAfter), c.pause);
  }
}

TEST(Backoff, AnAnswerStartsOver) {
  Backoff b(Options({1.0}));
  b.Failed();
  b.Failed(seconds(60));
  b.Answered();
  EXPECT_EQ(b.Failures(), 0);
  EXPECT_EQ(b.Failed(), seconds(3));
}

// Without an injected source every exporter draws its own pauses: environments
// that failed at the same moment do not come back at the same moment.
TEST(Backoff, EnvironmentsDrawDifferentPauses) {
  std::set<milliseconds::rep> first;
  for (int i = 0; i < 20; ++i) first.insert(Backoff().Failed(seconds(60)).count());
  EXPECT_GT(first.size(), 10u);
}

}  // namespace
}  // namespace zx::remote_write
