// Test support for the notary's exchange without a provider: a relay that carries TLS bytes
// over a direct TCP connection, and a record B injector that plays the provider's part of the
// tag protocol locally: either by combining the notary's shares without OT, or by running the
// provider's OT receiver and tag combination in-process.
#pragma once

#include <cstdint>
#include <string>

#include "notary/exchange.hpp"
#include "util/net.hpp"

namespace qv::test {

class TcpRelay : public notary::ByteRelay {
 public:
  static Result<std::unique_ptr<TcpRelay>> connect(std::uint16_t port);
  Result<notary::RelayReply> exchange(std::span<const std::uint8_t> upload, int wait_ms) override;
  // Writes without reading: what the provider's record write does.
  Status write_only(std::span<const std::uint8_t> bytes);

 private:
  net::Fd fd_;
  bool eof_ = false;
};

class LocalRecordBInjector : public notary::RecordBInjector {
 public:
  LocalRecordBInjector(TcpRelay& relay, Bytes record_b)
      : relay_(relay), record_b_(std::move(record_b)) {}
  Status inject(const notary::RecordBJob& job) override;

 private:
  TcpRelay& relay_;
  Bytes record_b_;
};

// Runs the real tag protocol in-process: the notary's TagSender against the provider's OT
// receiver and tag combination, then writes the resulting record like tag2 does.
class OtRecordBInjector : public notary::RecordBInjector {
 public:
  OtRecordBInjector(TcpRelay& relay, Bytes record_b, std::string session_id)
      : relay_(relay), record_b_(std::move(record_b)), session_id_(std::move(session_id)) {}
  Status inject(const notary::RecordBJob& job) override;

 private:
  TcpRelay& relay_;
  Bytes record_b_;
  std::string session_id_;
};

}  // namespace qv::test
