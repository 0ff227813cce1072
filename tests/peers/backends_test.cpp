// The exporter, configured as for each kind of receiver users run, against the
// HTTPS receiver checking what that receiver checks (basic auth, a tenant
// header, AWS SigV4 for a managed Prometheus workspace), and the API token
// served by the Secrets Manager and SSM stand-ins.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lambda-sim/peers/receiver_auth.h"
#include "lambda-sim/peers/remote_write_receiver.h"
#include "lambda-sim/peers/secret_standin.h"
#include "lambda-sim/peers/test_ca.h"
#include "remote_write/prometheus_exporter.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_ca_suite.h"

namespace zx::remote_write {
namespace {

using testing::ScopedEnv;
using Env = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kToken = "glc_eyJvIjoiMTIzNDU2In0=";
constexpr const char* kKeyId = "AKIDBACKENDS";
constexpr const char* kSecret = "backends-secret-key";
constexpr const char* kSession = "backends-session-token";
const metrics::FunctionMetadata kMeta{"arn:aws:lambda:us-west-2:123456789012:function:fn", "ext-1", "us-west-2", "fn"};
const metrics::ExportBucketData kBucket{3, 1700000000, 12.5, 1.25};

config::Settings SettingsFrom(const Env& env) {
  config::Loaded l = config::Load([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_TRUE(l.problems.empty()) << (l.problems.empty() ? "" : l.problems.front());
  return l.settings;
}

// An exporter over the settings that retries at once.
PrometheusExporterOptions Fast(config::Settings settings) {
  PrometheusExporterOptions o;
  o.settings = std::move(settings);
  o.retryPause = o.retryPauseMax = std::chrono::milliseconds(1);
  return o;
}

// One export, waited for until it is delivered or given up.
void ExportNow(PrometheusExporter& exporter) {
  exporter.ExportAggregatedInvocations({kBucket}, kMeta);
  exporter.AwaitDelivered(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

class PeersFixture : public testing::TestCaSuite {
 protected:
  ScopedEnv keyId_{"AWS_ACCESS_KEY_ID", kKeyId};
  ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", kSecret};
  ScopedEnv container_{"AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt};
  testing::LogCapture log_;
};

struct BackendCase {
  const char* name;
  Env env;  // besides the write URL
  std::string path;
  std::function<sim::ReceiverAuthorizer()> authorize;
  const char* sessionToken;  // AWS_SESSION_TOKEN; nullptr: unset
  bool lands;
};

class BackendTest : public PeersFixture, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(BackendTest, WritesLandWhereTheReceiverTakesThem) {
  const BackendCase& c = GetParam();
  ScopedEnv session("AWS_SESSION_TOKEN", c.sessionToken ? std::optional<std::string>(c.sessionToken) : std::nullopt);
  auto receiver = sim::RemoteWriteReceiver::Start({.certFile = ca_->serverCertFile,
                                                   .keyFile = ca_->serverKeyFile,
                                                   .authorize = c.authorize(),
                                                   .path = c.path});
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();
  Env env = c.env;
  env["ZELKOR_REMOTE_WRITE_URL"] = "https://" + (*receiver)->Site() + c.path;
  env["ZELKOR_LABELS"] = "team=payments,env=prod";
  PrometheusExporter exporter(Fast(SettingsFrom(env)));
  ExportNow(exporter);

  auto requests = (*receiver)->Requests();
  std::size_t accepted = 0;
  for (const auto& r : requests) {
    if (!r.problem.empty()) continue;
    ++accepted;
    ASSERT_EQ(r.series.size(), 3U);
    for (const auto& s : r.series) {
      std::map<std::string, std::string> labels(s.labels.begin(), s.labels.end());
      EXPECT_EQ(labels["team"], "payments");
      EXPECT_EQ(labels["env"], "prod");
    }
  }
  if (c.lands) {
    EXPECT_EQ(accepted, 1U) << log_.All();
    EXPECT_EQ(log_.Count({"exporting to BE was successful"}), 1) << log_.All();
  } else {
    EXPECT_EQ(accepted, 0U);
    // A refusal for good is not tried again.
    EXPECT_EQ(requests.size(), 1U);
    EXPECT_EQ(log_.Count({"exporting to BE failed"}), 1) << log_.All();
  }
  EXPECT_EQ(log_.All().find(kToken), std::string::npos);
  EXPECT_EQ(log_.All().find(kSecret), std::string::npos);
}

sim::SigV4Requirements Aps(const char* secret, const char* session) {
  return sim::SigV4Requirements{"aps", "us-west-2", {{kKeyId, sim::SigV4Key{secret, session ? session : ""}}}, true,
                                std::chrono::seconds(300)};
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, BackendTest,
    ::testing::Values(
        BackendCase{"PrometheusBearer", {{"ZELKOR_API_TOKEN", std::string(kToken)}}, "/api/v1/write",
                    [] { return sim::BearerAuth(std::string(kToken)); }, nullptr, true},
        BackendCase{"GrafanaCloudBasic",
                    {{"ZELKOR_AUTH", "basic"}, {"ZELKOR_USERNAME", "123456"}, {"ZELKOR_API_TOKEN", std::string(kToken)}},
                    "/api/prom/push", [] { return sim::BasicAuth("123456", std::string(kToken)); }, nullptr, true},
        BackendCase{"BasicWrongUser",
                    {{"ZELKOR_AUTH", "basic"}, {"ZELKOR_USERNAME", "654321"}, {"ZELKOR_API_TOKEN", std::string(kToken)}},
                    "/api/prom/push", [] { return sim::BasicAuth("123456", std::string(kToken)); }, nullptr, false},
        BackendCase{"MimirTenantWithoutAuth", {{"ZELKOR_AUTH", "none"}, {"ZELKOR_HEADERS", "X-Scope-OrgID=tenant-1"}},
                    "/api/v1/push",
                    [] { return sim::RequireHeaders({{"X-Scope-OrgID", "tenant-1"}}, sim::NoAuth()); }, nullptr, true},
        BackendCase{"MimirWrongTenant", {{"ZELKOR_AUTH", "none"}, {"ZELKOR_HEADERS", "X-Scope-OrgID=tenant-2"}},
                    "/api/v1/push",
                    [] { return sim::RequireHeaders({{"X-Scope-OrgID", "tenant-1"}}, sim::NoAuth()); }, nullptr, false},
        BackendCase{"ThanosTenantAndBearer",
                    {{"ZELKOR_API_TOKEN", std::string(kToken)}, {"ZELKOR_HEADERS", "THANOS-TENANT=team%20a"}},
                    "/api/v1/receive",
                    [] { return sim::RequireHeaders({{"THANOS-TENANT", "team a"}}, sim::BearerAuth(std::string(kToken))); },
                    nullptr, true},
        BackendCase{"ManagedPrometheusLongTermKeys", {{"ZELKOR_AUTH", "sigv4"}, {"ZELKOR_SIGV4_REGION", "us-west-2"}},
                    "/workspaces/ws-1/api/v1/remote_write", [] { return sim::SigV4Auth(Aps(kSecret, nullptr)); },
                    nullptr, true},
        BackendCase{"ManagedPrometheusSessionCredentials",
                    {{"ZELKOR_AUTH", "sigv4"}, {"ZELKOR_SIGV4_REGION", "us-west-2"}},
                    "/workspaces/ws-1/api/v1/remote_write", [] { return sim::SigV4Auth(Aps(kSecret, kSession)); },
                    kSession, true},
        BackendCase{"ManagedPrometheusWrongSecret", {{"ZELKOR_AUTH", "sigv4"}, {"ZELKOR_SIGV4_REGION", "us-west-2"}},
                    "/workspaces/ws-1/api/v1/remote_write", [] { return sim::SigV4Auth(Aps("another-secret", nullptr)); },
                    nullptr, false},
        BackendCase{"ManagedPrometheusWrongRegion", {{"ZELKOR_AUTH", "sigv4"}, {"ZELKOR_SIGV4_REGION", "eu-west-1"}},
                    "/workspaces/ws-1/api/v1/remote_write", [] { return sim::SigV4Auth(Aps(kSecret, nullptr)); },
                    nullptr, false}),
    [](const ::testing::TestParamInfo<BackendCase>& p) { return std::string(p.param.name); });

struct SkewCase {
  const char* name;
  std::chrono::minutes clockOff;  // this clock minus the receiver's
  const char* secret;             // the one the receiver knows
  bool lands;
  std::size_t requests;
};

class ClockSkewTest : public PeersFixture, public ::testing::WithParamInterface<SkewCase> {};

// A managed Prometheus workspace refuses signatures more than 5 minutes off
// its clock. As the AWS SDKs do, the exporter takes the time from the
// refusal's Date, signs again once, and keeps the offset for later writes; a
// refusal for another reason is not retried, and its hint names what SigV4
// depends on, not a token.
TEST_P(ClockSkewTest, ASignatureRefusedForItsTimeIsSignedAgainWithTheBackendsTime) {
  const SkewCase& c = GetParam();
  ScopedEnv session("AWS_SESSION_TOKEN", std::nullopt);
  const std::string path = "/workspaces/ws-1/api/v1/remote_write";
  auto receiver = sim::RemoteWriteReceiver::Start({.certFile = ca_->serverCertFile,
                                                   .keyFile = ca_->serverKeyFile,
                                                   .authorize = sim::SigV4Auth(Aps(c.secret, nullptr)),
                                                   .path = path});
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();
  PrometheusExporterOptions o =
      Fast(SettingsFrom({{"ZELKOR_AUTH", "sigv4"},
                         {"ZELKOR_SIGV4_REGION", "us-west-2"},
                         {"ZELKOR_REMOTE_WRITE_URL", "https://" + (*receiver)->Site() + path}}));
  o.builder.now = [off = c.clockOff] { return std::chrono::system_clock::now() + off; };
  PrometheusExporter exporter(o);
  ExportNow(exporter);
  ExportNow(exporter);  // the offset learnt stays

  auto requests = (*receiver)->Requests();
  std::size_t accepted = 0;
  for (const auto& r : requests) accepted += r.problem.empty() ? 1U : 0U;
  EXPECT_EQ(accepted, c.lands ? 2U : 0U) << log_.All();
  EXPECT_EQ(requests.size(), c.requests) << log_.All();
  const bool corrected = c.lands && c.requests == 3;
  EXPECT_EQ(log_.Count({"level=warning", "refused the SigV4 signature for its time", "signing again"}),
            corrected ? 1 : 0)
      << log_.All();
  if (!c.lands) {
    EXPECT_EQ(log_.Count({"level=error", "not retried", "the clock", "ZELKOR_SIGV4_REGION"}), 2) << log_.All();
    EXPECT_EQ(log_.All().find("ZELKOR_API_TOKEN"), std::string::npos) << log_.All();
  }
}

INSTANTIATE_TEST_SUITE_P(Skews, ClockSkewTest,
                         ::testing::Values(SkewCase{"InTime", std::chrono::minutes(0), kSecret, true, 2},
                                           SkewCase{"TenMinutesFast", std::chrono::minutes(10), kSecret, true, 3},
                                           SkewCase{"TenMinutesSlow", std::chrono::minutes(-10), kSecret, true, 3},
                                           SkewCase{"WrongSecretIsNotRetried", std::chrono::minutes(0),
                                                    "another-secret", false, 2}),
                         [](const ::testing::TestParamInfo<SkewCase>& p) { return std::string(p.param.name); });

struct SourceCase {
  const char* name;
  sim::SecretService service;
  const char* variable;      // the token source setting
  const char* id;            // its value
  const char* endpointVar;   // where the stand-in's endpoint goes
  const char* sessionToken;  // nullptr: long-term keys
};

class TokenSourceTest : public PeersFixture, public ::testing::WithParamInterface<SourceCase> {
 protected:
  void SetUp() override {
    const SourceCase& c = GetParam();
    sim::SecretStandinOptions o;
    o.service = c.service;
    o.region = "us-west-2";
    o.credentials = {{kKeyId, sim::SigV4Key{kSecret, c.sessionToken ? c.sessionToken : ""}}};
    o.values = {{c.id, std::string(kToken)}};
    o.tlsCertFile = ca_->serverCertFile;
    o.tlsKeyFile = ca_->serverKeyFile;
    auto standin = sim::SecretStandin::Start(std::move(o));
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    standin_ = std::move(standin).value();
    env_ = {{c.variable, c.id}, {c.endpointVar, standin_->Endpoint()}, {"AWS_REGION", "us-west-2"},
            {"ZELKOR_SITE", "127.0.0.1:1"}};
  }

  std::unique_ptr<sim::SecretStandin> standin_;
  Env env_;
};

// A failed fetch caches nothing: the next export asks again, and once the
// token arrived it is asked for no more.
TEST_P(TokenSourceTest, FetchedOnceAndAgainAfterAFailure) {
  const SourceCase& c = GetParam();
  ScopedEnv session("AWS_SESSION_TOKEN", c.sessionToken ? std::optional<std::string>(c.sessionToken) : std::nullopt);
  standin_->ScriptFailures({500, 400});
  TokenProvider tokens(SettingsFrom(env_));
  for (int i = 0; i < 2; ++i) {
    auto failed = tokens.Token();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find(i == 0 ? "InternalServiceError" : "AccessDeniedException"),
              std::string::npos)
        << failed.error().message();
  }
  for (int i = 0; i < 3; ++i) {
    auto token = tokens.Token();
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, kToken);
  }
  auto requests = standin_->Requests();
  ASSERT_EQ(requests.size(), 3U);
  for (const auto& r : requests) EXPECT_EQ(r.verdict, "") << r.body;
  EXPECT_EQ(log_.Count({"fetching the API token"}), 3) << log_.All();
  EXPECT_EQ(log_.All().find(kToken), std::string::npos) << log_.All();
}

TEST_P(TokenSourceTest, AWrongSecretIsRefusedWithoutShowingTheValue) {
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "not-the-secret");
  ScopedEnv session("AWS_SESSION_TOKEN", GetParam().sessionToken ? std::optional<std::string>(GetParam().sessionToken)
                                                                   : std::nullopt);
  TokenProvider tokens(SettingsFrom(env_));
  auto token = tokens.Token();
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.error().message().find("InvalidSignatureException"), std::string::npos) << token.error().message();
  EXPECT_EQ(token.error().message().find("not-the-secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TokenSourceTest,
    ::testing::Values(SourceCase{"SecretsManager", sim::SecretService::SecretsManager, "ZELKOR_API_TOKEN_SECRET_ARN",
                                 "arn:aws:secretsmanager:us-west-2:123456789012:secret:metrics-token-AbCdEf",
                                 "AWS_ENDPOINT_URL_SECRETS_MANAGER", nullptr},
                      SourceCase{"SecretsManagerWithSession", sim::SecretService::SecretsManager,
                                 "ZELKOR_API_TOKEN_SECRET_ARN", "metrics-token", "AWS_ENDPOINT_URL", kSession},
                      SourceCase{"Ssm", sim::SecretService::Ssm, "ZELKOR_API_TOKEN_SSM_PARAMETER", "/metrics/token",
                                 "AWS_ENDPOINT_URL_SSM", nullptr},
                      SourceCase{"SsmByArnWithSession", sim::SecretService::Ssm, "ZELKOR_API_TOKEN_SSM_PARAMETER",
                                 "arn:aws:ssm:us-west-2:123456789012:parameter/metrics/token", "AWS_ENDPOINT_URL_SSM",
                                 kSession}),
    [](const ::testing::TestParamInfo<SourceCase>& p) { return std::string(p.param.name); });

// The whole path: the token from Secrets Manager, sent with basic auth.
TEST_F(PeersFixture, ExportWithATokenFromSecretsManager) {
  ScopedEnv session("AWS_SESSION_TOKEN", std::nullopt);
  sim::SecretStandinOptions o;
  o.region = "us-west-2";
  o.credentials = {{kKeyId, sim::SigV4Key{kSecret, ""}}};
  o.values = {{"metrics-token", std::string(kToken)}};
  o.tlsCertFile = ca_->serverCertFile;
  o.tlsKeyFile = ca_->serverKeyFile;
  auto standin = sim::SecretStandin::Start(std::move(o));
  ASSERT_TRUE(standin.ok());
  (*standin)->ScriptFailures({503});
  auto receiver = sim::RemoteWriteReceiver::Start({.certFile = ca_->serverCertFile,
                                                   .keyFile = ca_->serverKeyFile,
                                                   .authorize = sim::BasicAuth("user-1", std::string(kToken)),
                                                   .path = "/api/prom/push"});
  ASSERT_TRUE(receiver.ok());
  PrometheusExporter exporter(Fast(SettingsFrom({{"ZELKOR_REMOTE_WRITE_URL", "https://" + (*receiver)->Site() + "/api/prom/push"},
                                            {"ZELKOR_AUTH", "basic"},
                                            {"ZELKOR_USERNAME", "user-1"},
                                            {"ZELKOR_API_TOKEN_SECRET_ARN", "metrics-token"},
                                            {"AWS_ENDPOINT_URL_SECRETS_MANAGER", (*standin)->Endpoint()},
                                            {"AWS_REGION", "us-west-2"}})));
  // The secret's store fails the first fetch: the batch waits, the token is
  // fetched again for the next attempt, and nothing is lost.
  ExportNow(exporter);
  EXPECT_EQ((*receiver)->RequestCount(), 1U);
  EXPECT_EQ((*standin)->Requests().size(), 2U);
  // Fetched once it succeeded: later exports use the cached token.
  ExportNow(exporter);
  ExportNow(exporter);
  EXPECT_EQ((*receiver)->RequestCount(), 3U);
  for (const auto& r : (*receiver)->Requests()) EXPECT_EQ(r.problem, "");
  EXPECT_EQ((*standin)->Requests().size(), 2U);
  EXPECT_EQ(log_.All().find(kToken), std::string::npos) << log_.All();
}

}  // namespace
}  // namespace zx::remote_write
