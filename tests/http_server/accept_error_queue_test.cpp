// A lasting accept failure (no descriptors left) keeps at most one error waiting in the request
// queue, so requests queued after the failure ends are not held up behind a backlog of errors.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

#include "test_server.hpp"

namespace qv::test {
namespace {

using namespace qv::http;
using namespace std::chrono_literals;

TEST(AcceptErrorQueue, ALastingFailureQueuesOneErrorNotOnePerRetry) {
  auto created = HttpServer::create(test_config());
  ASSERT_TRUE(created) << created.error().message();
  HttpServer& server = **created;

  // The client's socket takes the last descriptor allowed: the server's accept has none left
  // and retries every 50 ms while nobody takes items from the queue.
  LastDescriptorLimit limit;
  ASSERT_TRUE(limit.active());
  RawConnection client(server.local_address());
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(limit.restore());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/")));

  int errors = 0;
  bool got_request = false;
  for (int i = 0; i < 100 && !got_request; ++i) {
    QueueItem item = server.recv();
    if (std::holds_alternative<std::string>(item)) ++errors;
    if (auto* request = std::get_if<Request>(&item)) {
      got_request = true;
      (void)request->respond(text_reply(200, "ok"));
    }
  }
  EXPECT_TRUE(got_request);
  // One error waited during the failure; at most one more can come from a retry that was
  // already under way when the descriptors came back.
  EXPECT_GE(errors, 1);
  EXPECT_LE(errors, 2);
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace qv::test
