// Replies read through libcurl when memory runs out part way through the body: the failure comes
// back as an error value (no exception may unwind through libcurl's C frames), and the next
// call on the same thread works.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.hpp"
#include "provider_core/keys/near_rpc.hpp"
#include "sidecar/handler_http.hpp"
#include "support/fake_http_server.hpp"

namespace {

// Large enough that the body's buffer grows past kFaultSize on the way.
const std::string kLargeBody(std::size_t{1} << 20, 'a');
constexpr std::size_t kFaultSize = std::size_t{256} << 10;

TEST(CurlBodyFault, HandlerReplyOutOfMemoryIsAnUnreadableBody) {
  qv::test::FakeHttpServer handler;
  ASSERT_TRUE(handler.ok());
  handler.set_default_reply({200, kLargeBody});
  qv::sidecar::PostRequest request;
  request.url = handler.url("/handle");
  request.body = "{}";
  request.body_limit = std::size_t{4} << 20;

  qv::test::arm_allocation_fault("", kFaultSize);
  auto failed = qv::sidecar::http_post(request);
  const bool fired = qv::test::allocation_fault_fired();
  qv::test::disarm_allocation_fault();
  ASSERT_TRUE(fired);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, qv::sidecar::PostFailure::Stage::UnreadableBody);
  EXPECT_EQ(failed.error().text, "out of memory reading the reply");

  auto served = qv::sidecar::http_post(request);
  ASSERT_TRUE(served) << served.error().text;
  EXPECT_EQ(served->body.size(), kLargeBody.size());
}

TEST(CurlBodyFault, KeyRpcReplyOutOfMemoryIsAReadFailure) {
  qv::test::FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  rpc.set_default_reply({200, kLargeBody});

  qv::test::arm_allocation_fault("", kFaultSize);
  auto failed = qv::core::call_get_notary_keys(rpc.url("/"), "notary.near");
  const bool fired = qv::test::allocation_fault_fired();
  qv::test::disarm_allocation_fault();
  ASSERT_TRUE(fired);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("rpc read failed: out of memory"), std::string::npos)
      << failed.error().message();

  // The next call reads the whole body (and refuses it as JSON, which it is not).
  auto read = qv::core::call_get_notary_keys(rpc.url("/"), "notary.near");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message().find("out of memory"), std::string::npos)
      << read.error().message();
}

}  // namespace
