// Long runs against a sick backend (minutes each; ctest label e2e-long): an
// outage of three minutes with an invocation every second, and freezes that
// leave the kept connection dead.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/sim_harness.h"

namespace zx::e2e {
namespace {

struct OutageCase {
  std::string name;
  std::string fault;
  bool simple;
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class OutageTest : public SimTest, public ::testing::WithParamInterface<OutageCase> {};

// Three minutes without a backend, an invocation about every second, then the
// backend is back: every figure lands, none twice, and no INVOKE was held long.
TEST_P(OutageTest, EveryFigureLandsOnceAfterThreeMinutesDown) {
  const OutageCase& c = GetParam();
  constexpr int kInvocations = 200;
  SimReport r = RunScenario(fmt::format(
      R"({{"receiver": {{"token": "t", "fault": {}}},
          "env": {{"ZELKOR_EXT_MODE": "{}"}},
          "steps": [
            {{"op": "waitForNext"}},
            {{"op": "invoke", "count": {}, "runMs": 50, "idleMs": 950}},
            {{"op": "shutdown"}}
          ]}})",
      c.fault, c.simple ? "AppModeSimple" : "AppModeAggregate", kInvocations));
  ASSERT_TRUE(r.exited);
  EXPECT_FALSE(r.killedBySim) << r.AllStderr();
  std::printf("[ measured ] %s: held p50 %.1f ms, p99 %.1f ms, max %.1f ms; sent %lld, received %.0f\n", c.name.c_str(),
              r.heldP50Ms, r.heldP99Ms, r.heldMaxMs, static_cast<long long>(r.sentTotal), r.receivedTotal);
  EXPECT_EQ(r.heldCount, kInvocations);
  EXPECT_LT(r.heldMaxMs, kHeldBoundMs) << r.simStdout;
  EXPECT_EQ(r.sentTotal, kInvocations);
  EXPECT_EQ(r.receivedTotal, static_cast<double>(kInvocations)) << r.simStdout;
  ExpectOnceAndInOrder(r);
  EXPECT_EQ(r.AllStderr().find("dropped"), std::string::npos) << "nothing may be dropped in a 3-minute outage";
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageTest,
                         ::testing::Values(OutageCase{"RefusedAggregate", R"({"mode": "refuse", "forMs": 180000})",
                                                      false},
                                           OutageCase{"HangingSimple", R"({"mode": "hang", "forMs": 180000})", true}),
                         [](const auto& p) { return p.param.name; });

struct FreezeCase {
  std::string name;
  int freezeMs;
  bool staleConnectionUsed;  // the freeze is shorter than the idle limit: the dead connection is tried
};

void PrintTo(const FreezeCase& c, std::ostream* os) { *os << c.name; }

class FreezeTest : public SimTest, public ::testing::WithParamInterface<FreezeCase> {};

// The environment is frozen between invocations and the network forgets the
// kept connection meanwhile (no FIN, no RST). After a long freeze the exporter
// opens a fresh connection at once; after a short one it may try the dead
// connection, which costs that batch a retry but never the function's time.
TEST_P(FreezeTest, TheFirstExportAfterAFreezeLosesNothing) {
  const FreezeCase& c = GetParam();
  SimReport r = RunScenario(fmt::format(
      R"({{"receiver": {{"token": "t", "fault": {{"dropConnectionsOnFreeze": true}}}},
          "steps": [
            {{"op": "waitForNext"}},
            {{"op": "invoke", "count": 4, "timeOffsetMs": -45000, "offsetStepMs": 10000, "runMs": 50,
              "freezeMs": {}}},
            {{"op": "invoke", "count": 12, "timeOffsetMs": 5000, "runMs": 50, "idleMs": 1000}},
            {{"op": "shutdown"}}
          ]}})",
      c.freezeMs));
  ASSERT_TRUE(r.exited);
  EXPECT_FALSE(r.killedBySim) << r.AllStderr();
  std::printf("[ measured ] %s: held p50 %.1f ms, p99 %.1f ms, max %.1f ms; sent %lld, received %.0f\n", c.name.c_str(),
              r.heldP50Ms, r.heldP99Ms, r.heldMaxMs, static_cast<long long>(r.sentTotal), r.receivedTotal);
  EXPECT_LT(r.heldMaxMs, kHeldBoundMs) << r.simStdout;
  EXPECT_EQ(r.receivedTotal, static_cast<double>(r.sentTotal)) << r.simStdout << r.AllStderr();
  ExpectOnceAndInOrder(r);
  if (!c.staleConnectionUsed) {
    EXPECT_EQ(r.AllStderr().find("retrying"), std::string::npos) << r.AllStderr();
  }
}

INSTANTIATE_TEST_SUITE_P(Freezes, FreezeTest,
                         ::testing::Values(FreezeCase{"LongerThanTheIdleLimit", 16000, false},
                                           FreezeCase{"ShorterThanTheIdleLimit", 3000, true}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace zx::e2e
