// The operator listener's loop thread that runs out of memory while answering a scrape logs
// once, drops that one request (its connection is shut down unanswered) and goes on answering
// the next ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "alloc_fault.hpp"
#include "sidecar/metrics_api.hpp"
#include "support/raw_connection.hpp"
#include "util/log.hpp"

namespace {

using qv::test::build_request;
using qv::test::RawConnection;

TEST(OperatorListenerFault, AScrapeOutOfMemoryEndsOneRequestAndTheListenerGoesOn) {
  auto view = std::make_shared<qv::sidecar::OperatorView>();
  qv::sidecar::MetricsApiSettings settings;
  settings.listen = *qv::net::SocketAddress::parse("127.0.0.1:0");
  auto api = qv::sidecar::MetricsApi::start(std::move(settings), view);
  ASSERT_TRUE(api) << api.error().message();
  const auto address = (*api)->local_address();
  {
    auto plain = qv::test::round_trip(address, build_request("GET", "/metrics", {}));
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200);
    ASSERT_GT(plain->body.size(), 1024u);
  }

  qv::log::start_capture();
  // The metrics text is the largest block a scrape builds: growing it takes the fault.
  qv::test::arm_allocation_fault("qv-metrics", 1024);
  RawConnection failing(address);
  ASSERT_TRUE(failing.send(build_request("GET", "/metrics", {})));
  std::string seen;
  EXPECT_TRUE(failing.closed_within(std::chrono::seconds(10), &seen));
  EXPECT_TRUE(seen.empty()) << seen;
  ASSERT_TRUE(qv::test::allocation_fault_fired());

  // The same listener answers the next requests.
  for (const char* path : {"/metrics", "/healthz"}) {
    SCOPED_TRACE(path);
    auto reply = qv::test::round_trip(address, build_request("GET", path, {}));
    ASSERT_TRUE(reply) << "the operator listener stopped answering";
    EXPECT_EQ(reply->status, std::string_view(path) == "/metrics" ? 200 : 503);
  }
  (*api)->stop();
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  EXPECT_NE(log.find("metrics listener: cannot answer a request: std::bad_alloc"),
            std::string::npos)
      << log;
}

}  // namespace
