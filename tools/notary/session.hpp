// One whole notary session against a provider's public API: description document, signed open,
// TLS exchange through the tls route with record B injected by the tag protocol, proof and
// sealed response posted as the result, the handler's output collected, and close.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "notary/notary_identity.hpp"

namespace qv::notary {

struct SessionStep {
  std::string name;    // "provider", "open", "tls" (handshake, request, record B, response),
                       // "proof", "result", "output", "close"
  std::string detail;  // one line for people
};

struct SessionOptions {
  std::string sidecar_url = "http://127.0.0.1:8787";
  std::string source_address;  // local address of the calls to the sidecar; empty: any
  const NotaryIdentity* identity = nullptr;  // required
  std::optional<std::uint64_t> epoch;        // the key's epoch day; default: today's
  std::string task_id;
  std::string op;
  std::string params_json = "{}";
  std::string provider;             // empty: the account id the description document names
  std::optional<std::string> path;  // for ops without a prescribed path (default "/")
  bool h2 = false;
  std::string ca_file;          // upstream host's CA certificates; empty: the system store
  std::string sidecar_ca_file;  // CA certificates of an https sidecar URL; empty: the system store
  bool insecure = false;        // skip certificate verification (tests only)
  int wait_ms = 5000;           // long-poll wait of each tls call
  int short_poll_ms = 150;      // short calls before long polls (see ExchangePlan::short_poll)
  // A second connection to the sidecar, set up once the open is answered (never two unproven
  // connections at once), for calls that need not wait for the one before: tag1 beside the tls call
  // that uploads the request head, the output wait beside the result. false: one connection, one
  // call at a time.
  bool concurrent_calls = true;
  std::chrono::milliseconds exchange_timeout{25000};
  std::chrono::milliseconds output_timeout{60000};
  std::function<void(const SessionStep&)> on_step;
};

struct SessionReport {
  std::string api;
  std::string account_id;
  std::vector<std::string> ops;
  std::string session_id;
  std::string host;
  std::string path;
  std::uint16_t status = 0;
  std::string alpn;
  std::string cipher;
  std::string cert_sha256;
  std::size_t delivered_size = 0;
  std::string response_sha256;
  std::string body_sha256;
  std::string proof_json;                  // the proof as posted
  std::optional<std::string> output_json;  // the handler's output (compact JSON), nullopt for null
  std::optional<std::string> output_error;
  std::vector<SessionStep> steps;
};

// Errors read "<step>: <message>".
std::expected<SessionReport, std::string> run_session(const SessionOptions& options);

}  // namespace qv::notary
