#pragma once

#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>

namespace zx::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope and
// puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Unsets the named variables for one scope and puts every one back afterwards,
// whatever the scope set it to meanwhile.
class ClearedEnv {
 public:
  ClearedEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) vars_.emplace_back(name, std::nullopt);
  }
  ClearedEnv(const ClearedEnv&) = delete;
  ClearedEnv& operator=(const ClearedEnv&) = delete;

 private:
  std::deque<ScopedEnv> vars_;  // a deque: ScopedEnv cannot move
};

// What the AWS code reads to find the region, the endpoints and the credentials.
inline ClearedEnv ClearedAwsEnv() {
  return ClearedEnv{"AWS_REGION",
                    "AWS_DEFAULT_REGION",
                    "AWS_ENDPOINT_URL",
                    "AWS_ENDPOINT_URL_KMS",
                    "AWS_ACCESS_KEY_ID",
                    "AWS_SECRET_ACCESS_KEY",
                    "AWS_SESSION_TOKEN",
                    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"};
}

}  // namespace zx::testing
