// Trimming of Unicode white space (UTF-8) around option values.
#pragma once

#include <string_view>

namespace qv::sidecar {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode(std::string_view text);

}  // namespace qv::sidecar
