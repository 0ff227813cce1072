#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zx {

// Appends s as a JSON string literal, quotes included: '"' and '\' are
// escaped, control characters become \n, \t, ... or \u00XX, and bytes that are
// not valid UTF-8 become U+FFFD, so the output is always valid JSON.
void AppendJsonString(std::string& out, std::string_view s);

// The offset of the first byte of s that does not start a well-formed UTF-8
// sequence (overlong forms and surrogates are not well formed), if any.
std::optional<size_t> FirstInvalidUtf8(std::string_view s);

}  // namespace zx
