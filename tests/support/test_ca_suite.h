#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "lambda-sim/peers/test_ca.h"
#include "support/scoped_env.h"

namespace zx::testing {

// A suite that shares one throw-away test CA (server certificate and key in
// ca_) for all its tests; while each test runs, HTTPS clients trust that CA
// only and no proxy stands in between.
class TestCaSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = sim::TempDir::Create("zx-test-ca-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<sim::TempDir>(std::move(dir).value());
    auto ca = sim::WriteTestCa(dir_->path());
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = std::make_unique<sim::TestCaFiles>(*ca);
  }
  static void TearDownTestSuite() {
    ca_.reset();
    dir_.reset();
  }

  static inline std::unique_ptr<sim::TempDir> dir_;
  static inline std::unique_ptr<sim::TestCaFiles> ca_;

  ScopedEnv certFile_{"SSL_CERT_FILE", ca_ != nullptr ? std::optional<std::string>(ca_->caCertFile) : std::nullopt};
  ScopedEnv certDir_{"SSL_CERT_DIR", std::nullopt};
  ScopedEnv httpsProxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv httpsProxyLower_{"https_proxy", std::nullopt};
};

}  // namespace zx::testing
