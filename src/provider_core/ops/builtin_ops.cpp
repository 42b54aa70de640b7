// The table of built-in ops and their default upstream hosts.
#include "provider_core/ops/builtin_ops.hpp"

#include <array>

namespace qv::core {
namespace {

constexpr std::array<BuiltinOp, 3> kBuiltinOps{{
    {"x.post.api.v1", kXApiHost},
    {"x.user.timeline.html.v1", kXSyndicationHost},
    {"x.user.posts.api.v1", kXApiHost},
}};

}  // namespace

std::span<const BuiltinOp> builtin_ops() {
  return kBuiltinOps;
}

const BuiltinOp* find_builtin_op(std::string_view name) {
  for (const auto& op : kBuiltinOps) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

}  // namespace qv::core
