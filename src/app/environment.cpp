#include "app/environment.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace zx::app {
namespace {

// Values that are safe in a log read by everyone with access to the function's
// log group. The platform's: those Lambda and its runtimes document for every
// function. The extension's: its settings that are not secrets (a flag, a
// host, a level, an ARN or a parameter name that points at a secret, never the
// secret itself).
constexpr std::array<std::string_view, 38> kHarmless = {
    // The Lambda platform and its runtimes.
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_LAMBDA_FUNCTION_NAME",
    "AWS_LAMBDA_FUNCTION_VERSION",
    "AWS_LAMBDA_FUNCTION_MEMORY_SIZE",
    "AWS_LAMBDA_LOG_GROUP_NAME",
    "AWS_LAMBDA_LOG_STREAM_NAME",
    "AWS_LAMBDA_RUNTIME_API",
    "AWS_LAMBDA_INITIALIZATION_TYPE",
    "AWS_EXECUTION_ENV",
    "AWS_LAMBDA_LOG_FORMAT",
    "AWS_LAMBDA_LOG_LEVEL",
    "_HANDLER",
    "_X_AMZN_TRACE_ID",
    "LAMBDA_TASK_ROOT",
    "LAMBDA_RUNTIME_DIR",
    "AWS_XRAY_CONTEXT_MISSING",
    "AWS_XRAY_DAEMON_ADDRESS",
    "LANG",
    "PATH",
    "TZ",
    "LD_LIBRARY_PATH",
    "HOME",
    "PWD",
    "SHLVL",
    "AWS_SAM_LOCAL",
    // The extension's own settings that hold no secret.
    "ZELKOR_SITE",
    "ZELKOR_EXT_MODE",
    "ZELKOR_API_TOKEN_ENCRYPTED",
    "ZELKOR_LOG_LEVEL",
    "ZELKOR_REMOTE_WRITE_URL",
    "ZELKOR_AUTH",
    "ZELKOR_USERNAME",
    "ZELKOR_SIGV4_SERVICE",
    "ZELKOR_SIGV4_REGION",
    "ZELKOR_METRICS",
    "ZELKOR_API_TOKEN_SECRET_ARN",
    "ZELKOR_API_TOKEN_SSM_PARAMETER",
};

// Characters that end a URL's authority (RFC 3986), plus blanks and the
// separators a list of URLs uses.
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == ',' || c == ';' || c == '"' || c == '\'' ||
         c == '\n' || c == '\r';
}

}  // namespace

bool IsSecretVariable(std::string_view name) {
  return std::find(kHarmless.begin(), kHarmless.end(), name) == kHarmless.end();
}

std::string MaskUrlUserInfo(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = value.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t authority = sep + 3;
    std::size_t end = authority;
    while (end < value.size() && !EndsAuthority(value[end])) ++end;
    // The user-info ends at the authority's last '@' (a password may hold '@'
    // when a client did not percent-encode it).
    std::size_t at = value.substr(authority, end - authority).rfind('@');
    out.append(value.substr(pos, authority - pos));
    if (at != std::string_view::npos) {
      out += kMask;
      out.append(value.substr(authority + at, end - authority - at));
    } else {
      out.append(value.substr(authority, end - authority));
    }
    pos = end;
  }
  out.append(value.substr(pos));
  return out;
}

void printEnvironmentVariables(char** envp) {
  if (!log::Entry::Enabled(log::Level::Info)) return;
  // One write for the whole dump: it is a good part of the start-up's system
  // calls otherwise, and no other thread writes yet.
  std::vector<std::string> lines{AppLog().Format(log::Level::Info, "Environment Variables:")};
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    lines.push_back(AppLog().Format(
        log::Level::Info,
        fmt::format("{}={}", name, IsSecretVariable(name) ? std::string(kMask) : MaskUrlUserInfo(value))));
  }
  log::WriteLines(lines);
}

}  // namespace zx::app
