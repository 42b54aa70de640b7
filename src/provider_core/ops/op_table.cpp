// The served-op table.
#include "provider_core/ops/op_table.hpp"

#include "provider_core/types/config_types.hpp"

#include <fmt/format.h>

namespace qv::core {

// Builds and queries the table of served ops. build_op_table feeds the configured specs through
// add, which rejects a repeated name, and sessions' hosts and handlers are then read through find.
Status OpTable::add(OpEntry entry) {
  if (ops_.contains(entry.name)) return fail(fmt::format("op {} registered twice", entry.name));
  std::string name = entry.name;
  ops_.emplace(std::move(name), std::move(entry));
  return {};
}

const OpEntry* OpTable::find(std::string_view name) const {
  auto it = ops_.find(name);
  // The pointer refers to a map node, so later adds leave it valid, but it must not outlive the
  // table.
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> OpTable::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [name, entry] : ops_) out.push_back(name);
  return out;  // std::map keeps byte order
}

Result<std::shared_ptr<OpTable>> build_op_table(const std::vector<OpSpec>& specs,
                                                const std::shared_ptr<HandlerRunner>& handler) {
  auto table = std::make_shared<OpTable>();
  for (const auto& spec : specs) {
    // The first duplicate ends the build and the partial table is dropped; the entries all share
    // one handler.
    if (auto added = table->add({spec.name, spec.host, handler}); !added) {
      return std::unexpected(added.error());
    }
  }
  return table;
}

}  // namespace qv::core
