// provider_core/ops (floor 1): what the provider serves: the op table (here), the built-in ops and
// their hosts, and the built-in ops' parameter rules. Uses: types/.
// Used by: session/, routes/, sidecar's config.
//
// The served ops: op name -> upstream host and the handler client that runs its sessions. Built
// once at start-up, read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provider_core/types/handler_runner.hpp"
#include "util/error.hpp"

namespace qv::core {

struct OpSpec;  // configuration record (types/config_types.hpp)

struct OpEntry {
  std::string name;
  std::string host;
  std::shared_ptr<HandlerRunner> handler;
};

class OpTable {
 public:
  // Fails with "op {} registered twice" when the name is already served.
  Status add(OpEntry entry);
  const OpEntry* find(std::string_view name) const;
  bool empty() const { return ops_.empty(); }
  std::size_t size() const { return ops_.size(); }
  // The served names in ascending byte order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, OpEntry, std::less<>> ops_;
};

// The served ops of the configuration, in order, all run by the one handler client; a repeated
// name fails with "op {} registered twice".
Result<std::shared_ptr<OpTable>> build_op_table(const std::vector<OpSpec>& specs,
                                                const std::shared_ptr<HandlerRunner>& handler);

}  // namespace qv::core
