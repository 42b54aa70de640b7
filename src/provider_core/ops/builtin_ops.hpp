// The built-in ops: the names that "--op NAME" accepts without a host, and their default hosts.
#pragma once

#include <span>
#include <string_view>

namespace qv::core {

struct BuiltinOp {
  std::string_view name;
  std::string_view default_host;
};

inline constexpr std::string_view kXApiHost = "api.x.com";
inline constexpr std::string_view kXSyndicationHost = "syndication.twitter.com";

// All built-in ops, in table order.
std::span<const BuiltinOp> builtin_ops();

// The built-in op of that exact name, or nullptr.
const BuiltinOp* find_builtin_op(std::string_view name);

}  // namespace qv::core
