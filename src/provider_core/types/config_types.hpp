// Configuration records shared by the sidecar's option handling and the Relay API server: the
// notary key source, one served op, and the dial map.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace qv::core {

// One served op: its name and the upstream host (a host name without port).
struct OpSpec {
  std::string name;
  std::string host;
  bool operator==(const OpSpec&) const = default;
};

// Keys given on the command line (never empty once configured).
struct StaticKeySource {
  std::vector<std::array<std::uint8_t, 32>> keys;
};

// Keys polled from the providers contract over NEAR JSON-RPC.
struct NearKeySource {
  std::vector<std::string> rpc_urls;  // in command-line order, never empty once configured
  std::string contract;
};

using KeySource = std::variant<StaticKeySource, NearKeySource>;

// HOST (matched exactly) to "ADDR:PORT" text used instead of HOST:443.
using DialMap = std::map<std::string, std::string, std::less<>>;

}  // namespace qv::core
