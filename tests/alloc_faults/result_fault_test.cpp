// Result verification that runs out of memory (an armed allocation fault while the body is
// decoded) answers with a failure and hands that failure to the waiting fetch call, instead
// of leaving the fetch at Verifying.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "alloc_fault.hpp"
#include "provider_core/result/deliver_result.hpp"
#include "provider_core/result/verified_result.hpp"
#include "results/result_scenario.hpp"
#include "support/result_json.hpp"

namespace {

using qv::core::FetchState;

std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ResultFault, VerificationOutOfMemoryAnswersAFailureAndEndsTheFetchWait) {
  qv::test::ResultScenario s;
  qv::core::SessionInit init;
  init.id = s.session_id;
  init.task = {s.task_id, s.op, "{}", s.provider};
  init.host = s.host;
  init.path = s.path;
  init.created_unix = s.created;
  init.delivery.secret = s.secret;
  init.delivery.public_key = s.pub;
  auto session = std::make_shared<qv::core::Session>(std::move(init));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  qv::net::Fd peer(fds[1]);
  session->host_writer.socket = qv::net::Fd(fds[0]);
  {
    qv::proto::FetchRecord record;
    record.headers_before = s.before;
    record.headers_after = s.after;
    record.secret_h1 = qv::SecretBytes(qv::Bytes(s.secret_len, 'k'));
    std::lock_guard lock(session->state.mu);
    session->state.data.fetch_record = std::move(record);
    session->state.data.fetch = FetchState::AwaitingResult;
  }

  // A small gzip body that decodes to 3 MiB: decoding is the first large allocation.
  const std::string decoded(3 << 20, 'z');
  const std::string packed = gzip(decoded);
  ASSERT_LT(packed.size(), 64'000u);
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                               std::to_string(packed.size()) + "\r\n\r\n" + packed;
  auto req = s.request(s.proof_for(response, decoded, 200), response);
  const std::string body = qv::test::result_json(req.proof, req.body_box);

  qv::core::RouteResult reply;
  qv::test::arm_allocation_fault("", 1 << 20);
  EXPECT_NO_THROW(reply = qv::core::deliver_result_at(body, *session, *s.keys, s.now));
  qv::test::disarm_allocation_fault();
  ASSERT_TRUE(qv::test::allocation_fault_fired());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, 500);
  EXPECT_EQ(reply.error().message, "result verification failed: internal error");
  {
    std::lock_guard lock(session->state.mu);
    EXPECT_EQ(session->state.data.fetch, FetchState::ResultDone);
    auto& slot = session->state.data.result;
    ASSERT_TRUE(slot);
    ASSERT_FALSE(slot->has_value());
    EXPECT_EQ(slot->error(), "result verification failed: internal error");
  }
  char c;
  EXPECT_EQ(::recv(peer.get(), &c, 1, MSG_DONTWAIT), 0) << "the host connection stayed open";

  // Without the fault the same result is accepted... once: the fetch has its outcome already.
  auto again = qv::core::deliver_result_at(body, *session, *s.keys, s.now);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
}

}  // namespace
