// Text received from a peer, made safe for a log line or an exception text.
#pragma once

#include <string>
#include <string_view>

namespace vorlix {

// Control characters and bytes above 0x7E become "\r", "\n", "\t" or "\xHH";
// a backslash is doubled.
std::string escapeControlCharacters(std::string_view text);

}  // namespace vorlix
