#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::log {

// What a masked secret becomes. The same for every value, so a line tells
// nothing of the secret's length.
inline constexpr std::string_view kSecretMask = "********";

// Values shorter than this are not registered. A secret that short gives no
// protection worth having (it falls to guessing in moments), while masking it
// would cut every ordinary word, number and time that contains it out of every
// line, leaving the log unreadable exactly when it is needed.
inline constexpr std::size_t kMinSecretLength = 4;

// The process-wide registry of secret values: every value the extension knows
// to be secret (the API token in each form it takes, header values, keys, URL
// credentials) is registered once it is known, at start-up or when it is
// fetched. The log masks every copy of every registered value in each line it
// formats (see FormatLine), so no line, whatever path made its text (an error
// wrapping a backend's answer, a URL, a setting's problem), carries one in
// clear.
//
// Values are only ever added (and kept until the process exits): a secret that
// was replaced may still be echoed by a slow peer.
//
// Thread-safe: RegisterSecret may be called from any thread, concurrently with
// masking on any number of others. Masking takes no lock: it reads an
// append-only table published with release/acquire ordering.
//
// The value itself, and its JSON-escaped form when that differs (a peer that
// echoes a request in a JSON answer escapes '"' and '\'), are registered;
// values shorter than kMinSecretLength are not.
void RegisterSecret(std::string_view value);

// Replaces every copy of every registered secret in `text` by kSecretMask and
// writes the result to `out` (cleared first); false, with `out` untouched, when
// `text` holds none. Overlapping or adjacent copies become one mask, so no part
// of a longer secret survives next to a shorter one found inside it.
bool MaskSecretsInto(std::string_view text, std::string& out);

// `text` with every registered secret masked (see MaskSecretsInto).
std::string MaskSecrets(std::string_view text);

// For text cut off after its last byte (a body read or kept only in part):
// MaskSecrets, and also the start of a secret that ends the text, when it is
// at least kMinSecretLength bytes long (a cut may fall inside a copy).
std::string MaskSecretsInCutText(std::string_view text);

// The secrets a URL carries: for every "scheme://" in `text`, the user-info
// (user:password, up to the authority's last '@') and each query member's
// value (or the whole member when it has no '='). `visit(offset, length)` is
// called for each, in order, with its place in `text`. An empty user-info or
// value is visited too (so a mask tells nothing of its length); an empty
// member ("&&") is not. The fragment (after '#') is not looked at.
void ForEachUrlSecret(std::string_view text, const std::function<void(std::size_t, std::size_t)>& visit);

// The values ForEachUrlSecret finds, each as written and, where it differs,
// percent-decoded; with the password alone for a user-info "user:password".
std::vector<std::string> UrlSecrets(std::string_view text);

// `text` with each span ForEachUrlSecret finds replaced by kSecretMask:
// "http://********@proxy:3128", "https://host/write?api_key=********".
std::string MaskUrlSecrets(std::string_view text);

}  // namespace zx::log
