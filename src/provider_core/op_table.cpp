// The served-op table.
#include "provider_core/op_table.hpp"

#include <fmt/format.h>

namespace qv::core {

// Maps each op name to one entry, refusing a second registration and leaving the first in place.
Status OpTable::add(OpEntry entry) {
  if (ops_.contains(entry.name)) return fail(fmt::format("op {} registered twice", entry.name));
  // The key needs its own copy: moving entry.name into it would leave the stored entry without its
  // name.
  std::string name = entry.name;
  ops_.emplace(std::move(name), std::move(entry));
  return {};
}

const OpEntry* OpTable::find(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> OpTable::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [name, entry] : ops_) out.push_back(name);
  return out;  // std::map keeps byte order
}

}  // namespace qv::core
