// UTF-8 helpers for response texts: validation, lossy conversion, Unicode white-space trimming
// and ASCII case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>

namespace qv::h2wire {

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid subsequence becomes U+FFFD (as in the Unicode recommended practice).
std::string utf8_lossy(std::string_view bytes);
// Trims characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace qv::h2wire
