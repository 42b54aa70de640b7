// The build revision, given by CMake (src/sidecar/CMakeLists.txt) to this file alone, so that a
// new commit recompiles nothing else.
#include "sidecar/build_info.hpp"

#ifndef QV_BUILD_REVISION
#define QV_BUILD_REVISION "unknown"
#endif

namespace qv::sidecar {

std::string_view build_revision() {
  return QV_BUILD_REVISION;
}

}  // namespace qv::sidecar
