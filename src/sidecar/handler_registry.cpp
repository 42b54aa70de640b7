// Registry of running handler calls.
#include "sidecar/handler_registry.hpp"

namespace qv::sidecar {

// Keeps a map from id to session behind one mutex, and a guard object that enters a session on
// construction and removes it by id on destruction. Displaced sessions are moved into locals that
// outlive the lock, so a session's destructor does not run while the mutex is held.
void HandlerRegistry::insert(const std::string& id, core::SessionPtr session) {
  core::SessionPtr replaced;  // dropped outside the lock
  std::lock_guard lock(mu_);
  auto& slot = sessions_[id];
  replaced = std::move(slot);
  slot = std::move(session);
}

void HandlerRegistry::remove(const std::string& id) {
  core::SessionPtr removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
}

core::SessionPtr HandlerRegistry::lookup(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t HandlerRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Keeps its own copy of the id for the removal; the registry must outlive the guard.
RegistryEntry::RegistryEntry(HandlerRegistry& registry, const core::SessionPtr& session)
    : registry_(registry), id_(session->id) {
  registry_.insert(id_, session);
}

RegistryEntry::~RegistryEntry() {
  registry_.remove(id_);
}

}  // namespace qv::sidecar
