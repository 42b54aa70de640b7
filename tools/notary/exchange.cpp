// The exchange state machine: handshake, request records, record B, response records.
#include "notary/exchange.hpp"

#include <algorithm>
#include <ctime>
#include <thread>

#include "notary/h1_message.hpp"
#include "notary/h2_message.hpp"
#include "notary/tls_record.hpp"

namespace qv::notary {

namespace {

using Clock = std::chrono::steady_clock;

// Decrypts the host's records and passes application data on; skips session tickets.
class HostReader {
 public:
  explicit HostReader(RecordProtection& server) : server_(server) {}

  // Returns the application data found in `bytes` (and earlier leftovers).
  Result<Bytes> take(std::span<const std::uint8_t> bytes) {
    records_.feed(bytes);
    Bytes app;
    // Runs until no full record is left; the bytes of a partial one stay in records_ for the next
    // call. next() has three outcomes: an error, an empty optional, or a record.
    for (;;) {
      auto next = records_.next();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      RawRecord& r = **next;
      if (r.type() == kContentChangeCipherSpec) continue;
      if (r.type() == kContentAlert) return fail("the host sent a plaintext TLS alert");
      if (r.type() != kContentApplicationData)
        return fail("unexpected TLS record type from the host");
      // In TLS 1.3 an encrypted record has the outer type application data whatever it holds; the
      // real type is known only after decryption.
      auto inner = server_.open(r.header, r.body);
      if (!inner) return std::unexpected(inner.error());
      if (inner->type == kContentApplicationData) {
        app.insert(app.end(), inner->data.begin(), inner->data.end());
      } else if (inner->type == kContentHandshake) {
        // Post-handshake messages: NewSessionTicket (4) is skipped; a KeyUpdate (24) would
        // change the server's keys, which this client does not follow.
        if (!inner->data.empty() && inner->data[0] == 24) {
          return fail("the host sent a TLS KeyUpdate, which is not supported");
        }
      } else if (inner->type == kContentAlert) {
        // An alert is a level byte and a description byte; description 0 is close_notify, an
        // orderly end. It only sets the flag, so data gathered so far is still returned.
        if (inner->data.size() >= 2 && inner->data[1] == 0) {
          closed_ = true;
        } else {
          return fail("the host sent TLS alert " +
                      std::to_string(inner->data.size() >= 2 ? inner->data[1] : 0));
        }
      }
    }
    return app;
  }
  bool closed() const { return closed_; }

 private:
  RecordProtection& server_;
  RecordReader records_;
  bool closed_ = false;
};

void step(const ExchangePlan& plan, std::string_view text) {
  if (plan.on_step) plan.on_step(text);
}

}  // namespace

Result<RelayReply> await_host(ByteRelay& relay, std::span<const std::uint8_t> upload,
                              const ExchangePlan& plan) {
  if (plan.short_poll.count() <= 0) return relay.exchange(upload, plan.wait_ms);
  const auto give_up_short = Clock::now() + plan.short_poll;
  auto pause = std::chrono::milliseconds(1);
  // The upload goes out with the first call only; later calls pass an empty span, so the host does
  // not get the bytes twice. A failed call also ends the loop and is returned below it.
  auto reply = relay.exchange(upload, 0);
  while (reply && reply->data.empty() && !reply->eof) {
    // The pause about to be taken counts against the limit. With 150 ms and instant calls, the
    // pauses 1, 2, 4, 8, 16, 32, 32, 32 add up to 127 ms; another 32 would pass 150, so the long
    // poll starts there.
    if (Clock::now() + pause > give_up_short) return relay.exchange({}, plan.wait_ms);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(32));
    reply = relay.exchange({}, 0);
  }
  return reply;
}

Result<ExchangeOutcome> run_exchange(ByteRelay& relay, RecordBInjector& injector,
                                     const ExchangePlan& plan) {
  // One deadline covers both the handshake and the response. It is tested between relay calls, so
  // it does not interrupt a call under way.
  const auto deadline = Clock::now() + plan.timeout;
  TlsClientOptions tls = plan.tls;
  tls.host = plan.host;
  tls.alpn = plan.h2 ? "h2" : "http/1.1";

  auto hs = TlsHandshake::start(tls);
  if (!hs) return std::unexpected(hs.error());
  Bytes out = (*hs)->take_outgoing();
  while (!(*hs)->done()) {
    if (Clock::now() > deadline) return fail("TLS handshake timed out");
    auto reply = await_host(relay, out, plan);
    if (!reply) return std::unexpected(reply.error().context("tls relay"));
    // Without this, an empty reply would make the next round send the same flight again.
    out.clear();
    // Data is looked at before eof, so bytes that arrive together with the end are still fed to
    // the handshake.
    if (!reply->data.empty()) {
      if (auto st = (*hs)->feed(reply->data); !st) return std::unexpected(st.error());
      out = (*hs)->take_outgoing();
    } else if (reply->eof) {
      return fail("the host closed the connection during the TLS handshake");
    }
  }
  auto conn = (*hs)->finish();
  if (!conn) return std::unexpected(conn.error());
  hs->reset();
  // h2 needs the host's explicit agreement, while HTTP/1.1 also accepts a host that named no
  // protocol.
  if (plan.h2 && conn->info.alpn != "h2") return fail("the host did not agree to h2 over ALPN");
  if (!plan.h2 && !conn->info.alpn.empty() && conn->info.alpn != "http/1.1") {
    return fail("the host chose the unexpected protocol " + conn->info.alpn);
  }
  step(plan, "TLS 1.3 handshake done: " + conn->info.cipher +
                 (conn->info.alpn.empty() ? "" : ", ALPN " + conn->info.alpn));

  HostReader reader(conn->server_read);
  H1ResponseReader h1;
  H2ResponseReader h2;
  bool eof = false;
  auto absorb = [&](std::span<const std::uint8_t> bytes) -> Status {
    auto app = reader.take(bytes);
    if (!app) return std::unexpected(app.error());
    if (plan.h2) return h2.feed(*app);
    h1.feed(*app);
    return {};
  };
  // Bytes the handshake received but did not use go through first, since records must be opened in
  // the order they were sent.
  if (auto st = absorb(conn->pending_in); !st) return std::unexpected(st.error());

  // Everything before record B, preceded by the client Finished still waiting to go out.
  Bytes before_plain;
  Bytes after_plain;
  if (plan.h2) {
    before_plain = h2_request_before(plan.host, plan.path, plan.headers_before);
    after_plain = h2_request_after(plan.headers_after);
  } else {
    auto parts = h1_request_parts(plan.host, plan.path, plan.headers_before, plan.headers_after);
    before_plain.assign(parts.before.begin(), parts.before.end());
    after_plain.assign(parts.after.begin(), parts.after.end());
  }
  // The order of seal, reserve_seq and the later seal fixes the sequence numbers: if the head
  // takes 0, record B has 1 and the rest of the request 2. The bytes must reach the host in that
  // same order or it cannot decrypt them.
  auto sealed = conn->client_write.seal(kContentApplicationData, before_plain);
  if (!sealed) return std::unexpected(sealed.error());
  Bytes upload = std::move(out);  // what the last handshake step produced (the client Finished)
  upload.insert(upload.end(), conn->pending_out.begin(), conn->pending_out.end());
  upload.insert(upload.end(), sealed->begin(), sealed->end());
  // Record B takes the sequence number after the head's; its job is known before the head goes.
  RecordBJob job;
  job.seq = conn->client_write.reserve_seq();
  job.key = conn->client_write.key();
  job.nonce = conn->client_write.nonce(job.seq);
  job.inner_len = plan.record_b_len + 1;
  job.proto = plan.h2 ? "h2" : "h1";
  injector.prepare(job);
  // The wait is 0 because the request is still incomplete; whatever the host has already sent is
  // absorbed.
  auto reply = relay.exchange(upload, 0);
  if (!reply) return std::unexpected(reply.error().context("tls relay"));
  if (auto st = absorb(reply->data); !st) return std::unexpected(st.error());
  eof = reply->eof;
  step(plan, "request head written up to the secret block");

  // The head has been relayed and this function uploads nothing more until inject() returns, which
  // keeps record B between the head and the rest.
  if (auto st = injector.inject(job); !st) return std::unexpected(st.error().context("record B"));
  step(plan, "record B injected at sequence number " + std::to_string(job.seq));

  sealed = conn->client_write.seal(kContentApplicationData, after_plain);
  if (!sealed) return std::unexpected(sealed.error());
  upload = std::move(*sealed);
  // Control replies are taken only from here on; they are sealed after the rest of the request and
  // appended behind it, so sequence numbers and wire order agree.
  h2.release_control_replies();
  for (;;) {
    if (plan.h2) {
      Bytes acks = h2.take_replies();
      if (!acks.empty()) {
        auto s = conn->client_write.seal(kContentApplicationData, acks);
        if (!s) return std::unexpected(s.error());
        upload.insert(upload.end(), s->begin(), s->end());
      }
      if (h2.complete()) break;
    } else {
      // An HTTP/1 body without a stated length ends when the connection closes, so the end is
      // passed in. Completeness is tested before the close check below, which would otherwise
      // report such a response as cut off.
      auto done = h1.complete(eof || reader.closed());
      if (!done) return std::unexpected(done.error());
      if (*done) break;
    }
    if (eof || reader.closed()) {
      return fail("the host closed the connection before the response was complete");
    }
    if (Clock::now() > deadline) return fail("timed out waiting for the response");
    reply = await_host(relay, upload, plan);
    if (!reply) return std::unexpected(reply.error().context("tls relay"));
    upload.clear();
    if (auto st = absorb(reply->data); !st) return std::unexpected(st.error());
    eof = reply->eof;
  }

  ExchangeOutcome outcome;
  outcome.tls = conn->info;
  // Says "http/1.1" even where the host named no protocol and conn->info.alpn is empty.
  outcome.alpn = plan.h2 ? "h2" : "http/1.1";
  outcome.delivered = plan.h2 ? h2.text_form() : h1.delivered();
  outcome.status = plan.h2 ? h2.status() : h1.status();
  outcome.finished_unix = static_cast<std::uint64_t>(std::time(nullptr));
  step(plan, "response complete: status " + std::to_string(outcome.status) + ", " +
                 std::to_string(outcome.delivered.size()) + " bytes");
  return outcome;
}

}  // namespace qv::notary
