#pragma once

#include <string>
#include <string_view>

namespace zx::aws {

// Appends s as a JSON string literal, quotes included: '"' and '\' are
// escaped, control characters become \n, \t, ... or \u00XX, and bytes that are
// not valid UTF-8 become U+FFFD, so the output is always valid JSON.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace zx::aws
