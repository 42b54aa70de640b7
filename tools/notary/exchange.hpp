// One upstream exchange as the notary runs it: TLS handshake through a byte relay, the request
// written around record B (which someone else injects at its own sequence number), and the
// response read from the host's records until its framing says it is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "notary/gcm_math.hpp"
#include "notary/tls_handshake.hpp"
#include "proto/fetch_record.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

using proto::HeaderList;

struct RelayReply {
  Bytes data;
  bool eof = false;  // the host's side has ended and everything it sent was returned
};

// Carries TLS bytes to the host and back: uploads `upload`, then returns what the host sent,
// waiting up to `wait_ms` for the first bytes.
class ByteRelay {
 public:
  virtual ~ByteRelay() = default;
  virtual Result<RelayReply> exchange(std::span<const std::uint8_t> upload, int wait_ms) = 0;
};

// What record B needs: its sequence number, the client write key, its nonce, L (record B plus
// the content-type byte) and the protocol ("h1" or "h2").
struct RecordBJob {
  std::uint64_t seq = 0;
  std::span<const std::uint8_t> key;
  Nonce nonce{};
  std::size_t inner_len = 0;
  std::string proto;
};

// Gets record B written to the host after every byte relayed so far and before the next.
class RecordBInjector {
 public:
  virtual ~RecordBInjector() = default;
  // Called once the job is known, right before the request head is relayed: what needs only the
  // keys (tag1) may start here and run alongside that relay call. Nothing may be written to the
  // host before inject().
  virtual void prepare(const RecordBJob& job) { (void)job; }
  virtual Status inject(const RecordBJob& job) = 0;
};

struct ExchangePlan {
  std::string host;
  std::string path;
  HeaderList headers_before;
  HeaderList headers_after;
  std::size_t record_b_len = 0;  // h1: secret_len; h2: 9 + secret_len_h2
  bool h2 = false;
  TlsClientOptions tls;  // host and alpn are filled from the fields above
  int wait_ms = 5000;
  // How long to wait for the host's bytes with short calls (wait 0, pauses of 1, 2, 4, ... ms)
  // before falling back to long polls of `wait_ms`. A long poll is answered only after the
  // relay's coalescing window (100 ms after the last arrival); short calls see a fast host's
  // flight at once. 0: long polls only.
  std::chrono::milliseconds short_poll{150};
  std::chrono::milliseconds timeout{25000};
  std::function<void(std::string_view)> on_step;  // progress lines, may be empty
};

struct ExchangeOutcome {
  TlsSessionInfo tls;
  std::string alpn;  // "h2" or "http/1.1" as the proof states it
  Bytes delivered;   // HTTP/1.x as received, or the HTTP/2 text form
  std::uint16_t status = 0;
  std::uint64_t finished_unix = 0;
};

// Uploads `upload` and waits for the host's next bytes (or its end): short calls (wait 0) with
// pauses of 1, 2, 4, ... (at most 32) ms for the first `plan.short_poll`, then one long poll of
// `plan.wait_ms`. Returns the first reply that carries data or the end-of-stream mark, or the
// long poll's reply (possibly empty).
Result<RelayReply> await_host(ByteRelay& relay, std::span<const std::uint8_t> upload,
                              const ExchangePlan& plan);

Result<ExchangeOutcome> run_exchange(ByteRelay& relay, RecordBInjector& injector,
                                     const ExchangePlan& plan);

}  // namespace qv::notary
