#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zx {

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view bytes);

// Strict decoding: the padded standard alphabet only; no white space, no
// missing or misplaced padding, no non-zero bits after the last character.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace zx
