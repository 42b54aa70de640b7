// The sessions whose /handle call is in progress, by id. The handler client enters a session for
// the length of its call; the control API finds the session here when the handler asks for its
// fetch. The lock is held for one insert, removal or lookup at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "provider_core/session/session.hpp"

namespace qv::sidecar {

class HandlerRegistry {
 public:
  // An entry already present under the id is replaced.
  void insert(const std::string& id, core::SessionPtr session);
  void remove(const std::string& id);
  core::SessionPtr lookup(std::string_view id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, core::SessionPtr> sessions_;
};

// Keeps one session entered for the lifetime of the guard.
class RegistryEntry {
 public:
  RegistryEntry(HandlerRegistry& registry, const core::SessionPtr& session);
  ~RegistryEntry();
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;

 private:
  HandlerRegistry& registry_;
  std::string id_;
};

}  // namespace qv::sidecar
