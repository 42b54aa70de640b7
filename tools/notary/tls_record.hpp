// TLS 1.3 application-data records written and read by the notary itself after the handshake:
// one direction's AES-GCM protection with its sequence number, and a reader that cuts the
// incoming byte stream into records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "notary/gcm_math.hpp"
#include "notary/tls_keys.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

inline constexpr std::uint8_t kContentAlert = 0x15;
inline constexpr std::uint8_t kContentHandshake = 0x16;
inline constexpr std::uint8_t kContentApplicationData = 0x17;
inline constexpr std::uint8_t kContentChangeCipherSpec = 0x14;
inline constexpr std::size_t kMaxPlaintext = 16384;

struct InnerPlaintext {
  std::uint8_t type = 0;  // the inner content type
  Bytes data;
};

// One direction of record protection: key, iv and the next sequence number.
class RecordProtection {
 public:
  RecordProtection() = default;
  RecordProtection(CipherSuite suite, TrafficKeys keys)
      : suite_(std::move(suite)), keys_(std::move(keys)) {}

  // Encrypts `plaintext` as records of inner type `type`, split at 2^14 bytes.
  Result<Bytes> seal(std::uint8_t type, std::span<const std::uint8_t> plaintext);
  // Opens one record (header and body as read); advances the sequence number.
  Result<InnerPlaintext> open(std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> body);

  // Takes the next sequence number for a record someone else writes (record B).
  std::uint64_t reserve_seq() { return seq_++; }
  std::uint64_t next_seq() const { return seq_; }
  Nonce nonce(std::uint64_t seq) const { return record_nonce(keys_.iv.bytes(), seq); }
  const Bytes& key() const { return keys_.key.bytes(); }
  const CipherSuite& suite() const { return suite_; }

 private:
  CipherSuite suite_;
  TrafficKeys keys_;
  std::uint64_t seq_ = 0;
};

struct RawRecord {
  std::array<std::uint8_t, 5> header{};
  Bytes body;
  std::uint8_t type() const { return header[0]; }
};

// Buffers incoming bytes and hands out whole records.
class RecordReader {
 public:
  void feed(std::span<const std::uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  // The next whole record, nothing when more bytes are needed, or an error for a header that
  // cannot be a TLS 1.3 record.
  Result<std::optional<RawRecord>> next();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
};

}  // namespace qv::notary
