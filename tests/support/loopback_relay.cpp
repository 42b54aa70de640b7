// Direct TCP relay and local record B assembly for the notary tests.
#include "support/loopback_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "proto/records.hpp"

#include "notary/tag_sender.hpp"
#include "notary/tag_shares.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "proto/tag/tag_combine.hpp"

namespace qv::test {

// Carries TLS bytes over one direct TCP connection and puts a locally built record B on it.
// TcpRelay uploads and then collects the reply, remembering the end of the stream between calls.
// Both injectors turn a job into one finished record and send it through write_only, which leaves
// any answer for a later exchange. They hold the relay by reference, so it must outlive them.
Result<std::unique_ptr<TcpRelay>> TcpRelay::connect(std::uint16_t port) {
  auto r = std::make_unique<TcpRelay>();
  r->fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!r->fd_) return fail("socket: " + net::errno_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(r->fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return fail("connect: " + net::errno_text(errno));
  }
  int one = 1;
  ::setsockopt(r->fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return r;
}

Status TcpRelay::write_only(std::span<const std::uint8_t> bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an ordinary error; without it SIGPIPE would end the test
    // process.
    const ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("send: " + net::errno_text(errno));
    }
    // send may take only part of the bytes, so the loop goes on from the new offset.
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Result<notary::RelayReply> TcpRelay::exchange(std::span<const std::uint8_t> upload, int wait_ms) {
  if (auto st = write_only(upload); !st) return std::unexpected(st.error());
  notary::RelayReply reply;
  if (eof_) {
    reply.eof = true;
    return reply;
  }
  // Wait for the first bytes, then collect what follows within a short window.
  int timeout = wait_ms;
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    // A timeout is not a failure: the reply carries what has arrived, possibly nothing.
    if (rc <= 0) break;
    std::uint8_t buf[16384];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    reply.data.insert(reply.data.end(), buf, buf + n);
    // Later waits last 50 ms of silence each. With wait_ms 1000 and a single chunk at 300 ms, the
    // call returns at about 350 ms.
    timeout = 50;
  }
  // Data that came just before the close is returned with eof false; the next exchange then
  // reports the end from eof_ without polling.
  reply.eof = eof_ && reply.data.empty();
  return reply;
}

Status LocalRecordBInjector::inject(const notary::RecordBJob& job) {
  // The inner length counts the content type byte too: a record B of 100 bytes needs inner_len
  // 101.
  if (job.inner_len != record_b_.size() + 1) return fail("record B length differs from the plan");
  auto shares = notary::make_record_b_shares(job.key, job.nonce, job.inner_len);
  if (!shares) return std::unexpected(shares.error());
  Bytes plain = record_b_;
  // TLS 1.3 puts the real content type after the plaintext, inside the encryption; 0x17 is
  // application data.
  plain.push_back(0x17);
  Bytes ct(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) ct[i] = plain[i] ^ shares->keystream.bytes()[i];
  // The tag covers the ciphertext, so every byte of ct must be final here.
  const notary::Block tag = notary::combine_shares(*shares, ct);
  const auto header = notary::record_b_header(job.inner_len);
  Bytes record(header.begin(), header.end());
  record.insert(record.end(), ct.begin(), ct.end());
  record.insert(record.end(), tag.begin(), tag.end());
  return relay_.write_only(record);
}

// Passes the two tag messages by hand, and their order is fixed: the receiver's reply to tag1 goes
// into tag2, and the secrets it kept are moved into the final combination.
Status OtRecordBInjector::inject(const notary::RecordBJob& job) {
  auto sender = notary::TagSender::start(job);
  if (!sender) return std::unexpected(sender.error());
  auto tag1 = proto::read_tag1_req(sender->tag1_body());
  if (!tag1) return fail("tag1 body: " + tag1.error());
  const auto protocol =
      tag1->proto == "h2" ? proto::tag::RecordProtocol::H2 : proto::tag::RecordProtocol::H1;
  auto out = proto::tag::ot_receiver(session_id_, record_b_, protocol, tag1->keystream, tag1->ot_a);
  if (!out) return fail("tag1: " + out.error().display());
  auto body = sender->tag2_body(session_id_, out->reply);
  if (!body) return std::unexpected(body.error());
  auto record = proto::tag::tag_combine(std::move(out->secrets), body->bytes());
  if (!record) return fail("tag2: " + record.error().display());
  return relay_.write_only(record->bytes());
}

}  // namespace qv::test
