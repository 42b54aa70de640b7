// Raw loopback client and consumer-thread server wrapper for the HTTP server layer tests.
#include "http_test_support.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace qv::http::test {

std::optional<std::string> ParsedReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(n[i])) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        same = false;
    if (same) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(const net::SocketAddress& server) {
  net::Fd fd(::socket(server.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  if (::connect(fd.get(), server.raw(), server.raw_len()) != 0) return;
  fd_ = std::move(fd);
}

RawClient::RawClient(const net::SocketAddress& server, std::string_view source_ip) {
  auto source = net::SocketAddress::parse_ip(source_ip);
  if (!source) return;
  net::Fd fd(::socket(server.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  if (::bind(fd.get(), source->raw(), source->raw_len()) != 0) return;
  if (::connect(fd.get(), server.raw(), server.raw_len()) != 0) return;
  fd_ = std::move(fd);
}

RawClient RawClient::adopt(net::Fd fd) {
  RawClient client;
  client.fd_ = std::move(fd);
  return client;
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdown_write() {
  ::shutdown(fd_.get(), SHUT_WR);
}

bool RawClient::need(std::size_t n, std::chrono::steady_clock::time_point until) {
  while (buffered_.size() < n) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

std::string RawClient::read_some(std::chrono::milliseconds wait) {
  need(buffered_.size() + 1, std::chrono::steady_clock::now() + wait);
  std::string out;
  out.swap(buffered_);
  return out;
}

bool RawClient::closed_within(std::chrono::milliseconds wait, std::string* seen) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (!eof_ && std::chrono::steady_clock::now() < until) need(buffered_.size() + 1, until);
  if (seen) seen->append(buffered_);
  buffered_.clear();
  return eof_;
}

std::optional<std::string> RawClient::read_until(std::string_view needle,
                                                 std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto pos = buffered_.find(needle);
    if (pos != std::string::npos) {
      std::string out = buffered_.substr(0, pos + needle.size());
      buffered_.erase(0, pos + needle.size());
      return out;
    }
    if (!need(buffered_.size() + 1, until)) return std::nullopt;
  }
}

std::optional<ParsedReply> RawClient::read_reply(std::chrono::milliseconds wait,
                                                 bool head_request) {
  auto until = std::chrono::steady_clock::now() + wait;
  auto head = read_until("\r\n\r\n", wait);
  if (!head) return std::nullopt;
  ParsedReply reply;
  auto line_end = head->find("\r\n");
  std::string status_line = head->substr(0, line_end);
  auto sp = status_line.find(' ');
  reply.version = status_line.substr(0, sp);
  reply.status = std::atoi(status_line.c_str() + sp + 1);
  std::size_t pos = line_end + 2;
  while (pos < head->size() - 2) {
    auto end = head->find("\r\n", pos);
    std::string line = head->substr(pos, end - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  bool no_body =
      head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (no_body) return reply;
  if (auto cl = reply.header("Content-Length")) {
    std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    if (!need(n, until)) return std::nullopt;
    reply.body = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return reply;
  }
  if (auto te = reply.header("Transfer-Encoding"); te && *te == "chunked") {
    for (;;) {
      auto size_line = read_until("\r\n", wait);
      if (!size_line) return std::nullopt;
      std::size_t n = std::strtoull(size_line->c_str(), nullptr, 16);
      if (n == 0) {
        if (!read_until("\r\n", wait)) return std::nullopt;
        return reply;
      }
      if (!need(n + 2, until)) return std::nullopt;
      reply.body += buffered_.substr(0, n);
      buffered_.erase(0, n + 2);
    }
  }
  closed_within(wait, &reply.body);
  return reply;
}

TestServer::TestServer(HttpServerConfig config, Handler handler) : handler_(std::move(handler)) {
  auto created = HttpServer::create(std::move(config));
  if (!created) std::abort();
  server_ = std::move(*created);
  if (!handler_) handler_ = [](Request r) { (void)r.respond(text_reply(200, "ok")); };
  consumer_ = std::thread([this] {
    while (!stop_.load()) {
      auto item = server_->recv();
      if (auto* request = std::get_if<Request>(&item)) handler_(std::move(*request));
      if (std::holds_alternative<std::string>(item)) ++accept_errors_;
    }
  });
}

TestServer::~TestServer() {
  stop_.store(true);
  server_->unblock();
  consumer_.join();
  server_.reset();
}

bool TestServer::wait_open(std::uint64_t n, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (server_->open_connections() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

HttpServerConfig test_config() {
  HttpServerConfig config;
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
  out += extra;
  out += "\r\n";
  return out;
}

std::expected<std::string, IoError> read_all(Request& request) {
  std::string out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = request.read_body(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace qv::http::test
