// The running build as qv_build_info reports it.
#pragma once

#include <string_view>

namespace qv::sidecar {

// The git commit the build was configured from (12 hex digits), or "unknown".
std::string_view build_revision();

}  // namespace qv::sidecar
