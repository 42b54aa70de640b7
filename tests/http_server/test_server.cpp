// Consumer-thread server wrapper and builders for the HTTP server layer tests.
#include "test_server.hpp"

#include <unistd.h>

#include <cstdlib>

namespace qv::test {

using namespace qv::http;

TestServer::TestServer(HttpServerConfig config, Handler handler) : handler_(std::move(handler)) {
  auto created = HttpServer::create(std::move(config));
  if (!created) std::abort();
  server_ = std::move(*created);
  if (!handler_) handler_ = [](Request r) { (void)r.respond(text_reply(200, "ok")); };
  // The thread starts last because it uses server_ and handler_ without a lock, so both must be in
  // place, the default handler included.
  consumer_ = std::thread([this] {
    while (!stop_.load()) {
      // recv() may also return something that is neither a request nor an error text. Such an item
      // is ignored and the stop flag is read again.
      auto item = server_->recv();
      if (auto* request = std::get_if<Request>(&item)) handler_(std::move(*request));
      if (std::holds_alternative<std::string>(item)) ++accept_errors_;
    }
  });
}

TestServer::~TestServer() {
  // The flag must be set before the wake-up, or the consumer could see it unset and block in
  // recv() again. The server is destroyed only after the join, since the thread still uses it.
  stop_.store(true);
  server_->unblock();
  consumer_.join();
  server_.reset();
}

bool TestServer::wait_open(std::uint64_t n, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  // Polls every 2 ms, and the count is read at least once even with a zero wait.
  while (server_->open_connections() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

LastDescriptorLimit::LastDescriptorLimit() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  // dup() returns the lowest free number, which is closed again at once. If that is 7, the limit
  // becomes 8: the next open gets 7 and the one after it fails.
  const int lowest_free = ::dup(0);
  if (lowest_free < 0) return;
  ::close(lowest_free);
  rlimit tight = saved_;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

bool LastDescriptorLimit::restore() {
  // If the reset fails, active_ stays true, so the destructor tries again.
  if (active_ && ::setrlimit(RLIMIT_NOFILE, &saved_) == 0) active_ = false;
  return !active_;
}

HttpServerConfig test_config() {
  HttpServerConfig config;
  // Port 0 lets the system choose a free port, which address() then reports.
  config.listen.push_back(*net::SocketAddress::parse("127.0.0.1:0"));
  config.request_read_deadline = 2s;
  config.socket_timeout = 3s;
  config.worker_idle = 300ms;
  return config;
}

Response text_reply(std::uint16_t status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

std::string get_request(std::string_view target, std::string_view extra) {
  std::string out = "GET ";
  out += target;
  out += " HTTP/1.1\r\nHost: test\r\n";
  // Each extra line must bring its own CRLF, as in "TE: chunked\r\n", because only the final blank
  // line is added here.
  out += extra;
  out += "\r\n";
  return out;
}

void auth_handler(Request request) {
  if (request.target() == "/auth") request.mark_authenticated();
  (void)request.respond(text_reply(200, "ok"));
}

bool get_ok(RawConnection& connection, std::string_view target) {
  if (!connection.send(get_request(target))) return false;
  auto reply = connection.read_reply();
  return reply && reply->status == 200;
}

std::expected<std::string, IoError> read_all(Request& request) {
  std::string out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = request.read_body(buf);
    // On an error the bytes read so far are dropped. A read of 0 is the normal end.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace qv::test
