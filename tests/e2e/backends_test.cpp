// End-to-end: the real binary, configured for each kind of remote-write
// receiver through lambda-sim's receiver modes (path, auth kind, tenant
// header, labels, token store), and lambda-sim's verdict on what landed.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "e2e/sim_harness.h"

namespace zx::e2e {
namespace {

constexpr const char* kSteps = R"("steps": [
    {"op": "waitForNext"},
    {"op": "invoke", "count": 6, "timeOffsetMs": -45000, "offsetStepMs": 2000},
    {"op": "invoke", "count": 2},
    {"op": "shutdown"}])";

struct ModeCase {
  const char* name;
  const char* receiver;  // the receiver object's keys
  const char* setting;   // a variable the extension must have been given
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ReceiverModeTest : public SimTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ReceiverModeTest, EveryInvocationLandsWithTheUsersLabels) {
  const ModeCase& c = GetParam();
  SimReport r = RunScenario(fmt::format(R"({{"receiver": {{"token": "mode-token-7", "labels": {{"team": "pay ments"}}, {}}},
                                            {}}})",
                                        c.receiver, kSteps));
  EXPECT_EQ(r.sentTotal, 8) << r.simStdout;
  EXPECT_DOUBLE_EQ(r.receivedTotal, 8.0) << r.simStdout << r.AllStderr();
  ASSERT_FALSE(r.samples.empty());
  for (const auto& s : r.samples) EXPECT_EQ(s.labels.at("team"), "pay ments") << s.name;
  EXPECT_NE(r.json.find(c.setting), std::string::npos) << "the extension was not given " << c.setting;
  EXPECT_EQ(r.AllStderr().find("mode-token-7"), std::string::npos) << "the token reached the log";
  EXPECT_EQ(r.FindMsg("[main] ZELKOR_"), -1) << "a setting was refused:\n" << r.AllStderr();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReceiverModeTest,
    ::testing::Values(
        ModeCase{"PrometheusPathBearer", R"("path": "/api/v1/write")", "ZELKOR_REMOTE_WRITE_URL"},
        ModeCase{"BasicAuth", R"("auth": "basic", "username": "123456", "path": "/api/prom/push")", "ZELKOR_USERNAME"},
        ModeCase{"TenantHeaderWithoutAuth", R"("auth": "none", "headers": {"X-Scope-OrgID": "tenant-1"}, "path": "/api/v1/push")",
                 "ZELKOR_HEADERS"},
        ModeCase{"SigV4SessionCredentials", R"("auth": "sigv4", "path": "/workspaces/ws-sim/api/v1/remote_write")",
                 "AWS_SESSION_TOKEN"},
        ModeCase{"SigV4LongTermKeys", R"("auth": "sigv4", "sessionCredentials": false)", "AWS_ACCESS_KEY_ID"},
        ModeCase{"SecretsManagerToken", R"("tokenSource": "secretsmanager", "auth": "basic")",
                 "ZELKOR_API_TOKEN_SECRET_ARN"},
        ModeCase{"SsmToken", R"("tokenSource": "ssm")", "ZELKOR_API_TOKEN_SSM_PARAMETER"},
        ModeCase{"KmsToken", R"("tokenSource": "kms")", "ZELKOR_API_TOKEN_ENCRYPTED"},
        // Lambda's trust store: a bundle of public roots, the test CA among them.
        ModeCase{"KmsTokenTrustingABundleOfPublicRoots", R"("tokenSource": "kms", "trust": "system")", "trust.pem"}),
    [](const auto& p) { return std::string(p.param.name); });

// The token's store fails once: the export waits in the outbox, the token is
// fetched again for the next attempt, and every figure lands.
TEST_F(SimTest, ATokenStoreFailureIsRetriedAtTheNextExport) {
  SimReport r = RunScenario(fmt::format(
      R"({{"receiver": {{"tokenSource": "ssm", "tokenFailures": 1, "expect": "any"}}, {}}})", kSteps));
  int fetches = 0;
  for (const auto& line : r.stderrLines) fetches += line.find("fetching the API token") != std::string::npos ? 1 : 0;
  EXPECT_EQ(fetches, 2) << r.AllStderr();
  EXPECT_DOUBLE_EQ(r.receivedTotal, 8.0) << r.simStdout;
}

struct VerdictCase {
  const char* name;
  const char* receiver;
  int simStatus;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictTest : public SimTest, public ::testing::WithParamInterface<VerdictCase> {};

// lambda-sim fails the run when what landed is not what the scenario expects.
TEST_P(VerdictTest, ExitStatusSaysWhetherWhatLandedWasExpected) {
  const VerdictCase& c = GetParam();
  SimReport r = RunScenario(fmt::format(R"({{"receiver": {{{}}}, {}}})", c.receiver, kSteps), c.simStatus);
  EXPECT_EQ(r.sentTotal, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, VerdictTest,
    ::testing::Values(VerdictCase{"RefusedButAllExpected", R"("statuses": [401])", 3},
                      VerdictCase{"RefusedAndNoneExpected", R"("statuses": [401], "expect": "none")", 0},
                      VerdictCase{"LandedButNoneExpected", R"("expect": "none")", 3},
                      VerdictCase{"LandedAndAllExpected", R"("expect": "all")", 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zx::e2e
