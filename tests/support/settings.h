#pragma once

#include <string>
#include <utility>

#include "config/settings.h"

namespace zx::testing {

// The settings an exporter needs to reach `site` with a bearer token given in
// the environment (encrypted: a KMS ciphertext in Base64); an empty token
// means no token at all.
inline config::Settings BearerSettings(std::string site, std::string token, bool encrypted = false) {
  config::Settings s;
  s.site = std::move(site);
  s.apiToken = std::move(token);
  s.apiTokenEncrypted = encrypted;
  s.tokenSource = s.apiToken.empty() ? config::TokenSource::None : config::TokenSource::Environment;
  return s;
}

}  // namespace zx::testing
