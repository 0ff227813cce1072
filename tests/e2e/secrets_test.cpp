// End-to-end: secrets never leave through the log, an error text or anything
// else the simulator saw. Fault scenarios run with recognisable secrets (API
// token, which is also the KMS plaintext, AWS keys, a proxy password, the
// basic-auth pair and its Base64, a ZELKOR_HEADERS value), some against a
// receiver whose refusals echo the request head; then every string of
// lambda-sim's report is searched, except the places a secret belongs: the
// Authorization and X-Api-Key headers of a write and the scenario's own
// environment (the input of the run, not something the extension produced).

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "e2e/sim_harness.h"

namespace zx::e2e {
namespace {

constexpr const char* kToken = "zx-secret-token-7f3a9c";
constexpr const char* kAccessKey = "AKIAZXSECRETKEY0042";
constexpr const char* kSecretKey = "zx-secret-access-key-5e21b0";
constexpr const char* kSessionToken = "zx-secret-session-token-88d1";
constexpr const char* kProxyPassword = "zx-proxy-pw-c0ffee";
constexpr const char* kApiKeyHeader = "zx-secret-api-key-41d7";
// As basic auth sends them: the user "zx-basic-user" with the token.
constexpr const char* kBasicPair = "zx-basic-user:zx-secret-token-7f3a9c";
constexpr const char* kBasicBase64 = "engtYmFzaWMtdXNlcjp6eC1zZWNyZXQtdG9rZW4tN2YzYTlj";

struct SecretsCase {
  const char* name;
  // The scenario's members before "steps"; $TOKEN, $AKID, $SECRET, $SESSION,
  // $PROXYPW and $APIKEY stand for the secrets.
  const char* scenario;
  // A fragment some line of the extension must hold: the echo reached the
  // log, masked (empty: no echo in this case).
  const char* echoed = "";
};

void PrintTo(const SecretsCase& c, std::ostream* os) { *os << c.name; }

// Walks every string of the report; `path` names where it sits.
void Collect(simdjson::dom::element e, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::STRING: out.emplace_back(path, std::string(std::string_view(e))); break;
    case simdjson::dom::element_type::ARRAY: {
      std::size_t i = 0;
      for (auto x : simdjson::dom::array(e)) Collect(x, path + "[" + std::to_string(i++) + "]", out);
      break;
    }
    case simdjson::dom::element_type::OBJECT:
      for (auto [k, v] : simdjson::dom::object(e)) {
        std::string key(k);
        out.emplace_back(path + "{key}", key);
        Collect(v, path + "." + key, out);
      }
      break;
    default: break;
  }
}

class SecretsTest : public SimTest, public ::testing::WithParamInterface<SecretsCase> {};

TEST_P(SecretsTest, NoSecretLeavesOutsideItsPlace) {
  const SecretsCase& c = GetParam();
  std::string members = c.scenario;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"$TOKEN", kToken}, {"$AKID", kAccessKey}, {"$SECRET", kSecretKey}, {"$SESSION", kSessionToken},
           {"$PROXYPW", kProxyPassword}, {"$APIKEY", kApiKeyHeader}}) {
    for (std::size_t at; (at = members.find(from)) != std::string::npos;) members.replace(at, from.size(), to);
  }
  // Buckets in the past, so exports run at INVOKEs and fail there as well as at
  // SHUTDOWN.
  SimReport r = RunScenario(fmt::format(
      R"({{{}, "endWaitMs": 10000,
           "steps": [
             {{"op": "waitForNext"}},
             {{"op": "invoke", "count": 3, "timeOffsetMs": -70000, "offsetStepMs": 15000}},
             {{"op": "shutdown", "killAfterMs": 12000}}]}})",
      members));
  ASSERT_FALSE(r.stderrLines.empty()) << r.simStdout;

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(r.json).get(doc), simdjson::SUCCESS);
  std::vector<std::pair<std::string, std::string>> strings;
  Collect(doc, "", strings);
  ASSERT_GT(strings.size(), 10u);

  int authorizations = 0;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const auto& [path, text] = strings[i];
    if (path.rfind(".env", 0) == 0) continue;  // the run's input
    // A header is [name, value]: the value right after the name "Authorization"
    // (or the header the settings add).
    if (path.find(".headers[") != std::string::npos && i > 0 && path.size() > 3 &&
        path.compare(path.size() - 3, 3, "[1]") == 0 &&
        (strings[i - 1].second == "Authorization" || strings[i - 1].second == "X-Api-Key")) {
      ++authorizations;
      continue;
    }
    for (const char* secret :
         {kToken, kAccessKey, kSecretKey, kSessionToken, kProxyPassword, kApiKeyHeader, kBasicPair, kBasicBase64}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " at " << path << ": " << text.substr(0, 300);
    }
  }
  if (*c.echoed != '\0') {
    int lines = 0;
    for (const std::string& line : r.stderrLines) lines += line.find(c.echoed) != std::string::npos ? 1 : 0;
    EXPECT_GT(lines, 0) << "no line holds " << c.echoed << "\n" << r.simStdout;
  }
  std::printf("[ measured ] %s: %zu strings searched, %d Authorization headers skipped, %zu log lines\n", c.name,
              strings.size(), authorizations, r.stderrLines.size());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SecretsTest,
    ::testing::Values(
        // The receiver refuses the token, then fails and recovers.
        SecretsCase{"ReceiverRefusesToken", R"("receiver": {"expect": "any", "token": "$TOKEN", "statuses": [401]})"},
        SecretsCase{"ReceiverFailsThenTakes", R"("receiver": {"expect": "any", "token": "$TOKEN", "statuses": [500, 503, 200]})"},
        // A plain token announced as encrypted: its decoding fails.
        SecretsCase{"PlainTokenSaidEncrypted",
                    R"("receiver": {"expect": "any", "token": "$TOKEN"}, "env": {"ZELKOR_API_TOKEN_ENCRYPTED": "true"})"},
        // KMS works: the token is the plaintext it returns.
        SecretsCase{"KmsPlaintext", R"("receiver": {"expect": "any", "token": "$TOKEN", "encrypted": true})"},
        // KMS refuses the signature made with these keys.
        SecretsCase{"KmsRefusesKeys", R"("receiver": {"expect": "any", "token": "$TOKEN", "encrypted": true},
            "env": {"AWS_ACCESS_KEY_ID": "$AKID", "AWS_SECRET_ACCESS_KEY": "$SECRET",
                    "AWS_SESSION_TOKEN": "$SESSION"})"},
        // Every export goes to a proxy that is not there; its URL carries a
        // password that a transport error text could repeat. NO_PROXY is unset
        // so the proxy is really used for the receiver.
        // Refusals that echo the request head: the basic-auth pair's Base64 (a
        // final 401), a ZELKOR_HEADERS value and the bearer token (a retried
        // 503, then a final 401).
        SecretsCase{"BasicAuthEchoed", R"("receiver": {"expect": "any", "token": "$TOKEN", "auth": "basic",
            "username": "zx-basic-user", "statuses": [401], "echoHead": true})",
                    R"(Authorization: Basic ********\r\n)"},
        SecretsCase{"HeaderValueEchoed", R"("receiver": {"expect": "any", "token": "$TOKEN",
            "headers": {"X-Api-Key": "$APIKEY"}, "statuses": [503, 401], "echoHead": true})",
                    R"(X-Api-Key: ********\r\n)"},
        SecretsCase{"ProxyUnreachable", R"("receiver": {"expect": "any", "token": "$TOKEN"}, "unsetEnv": ["NO_PROXY", "no_proxy"],
            "env": {"HTTPS_PROXY": "http://zxuser:$PROXYPW@127.0.0.1:9", "ALL_PROXY": "http://zxuser:$PROXYPW@127.0.0.1:9",
                    "AWS_ACCESS_KEY_ID": "$AKID", "AWS_SECRET_ACCESS_KEY": "$SECRET"})"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zx::e2e
