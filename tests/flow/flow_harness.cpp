// Test harness for the session flow.
#include "flow_harness.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "provider_core/result/verified_result.hpp"
#include "provider_core/routes/route_wiring.hpp"

namespace qv::flowtest {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && !line.starts_with("HTTP/")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<Headers*>(user)->emplace_back(std::string(line.substr(0, colon)),
                                              std::string(value));
  }
  return size * n;
}

std::string session_id_of(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view id;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) return {};
  if (root["session_id"].get_string().get(id) != simdjson::SUCCESS) return {};
  return std::string(id);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

void SharedReply::set(HttpReply reply) {
  {
    std::lock_guard lock(mu_);
    value_ = std::move(reply);
  }
  cv_.notify_all();
}

HttpReply SharedReply::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
  return value_.value_or(HttpReply{});
}

HttpReply http_call(const std::string& url, const std::string& body, const Headers& headers,
                    std::chrono::milliseconds timeout, const char* method) {
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

FakeUpstream::FakeUpstream() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { accept_loop(); });
}

FakeUpstream::~FakeUpstream() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  thread_.join();
  ::close(listen_fd_);
  if (conn_fd_ >= 0) ::close(conn_fd_);
}

std::string FakeUpstream::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeUpstream::accept_loop() {
  // One connection at a time: accept, then read it until it ends.
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      if (conn_fd_ >= 0) ::close(conn_fd_);
      conn_fd_ = fd;
      received_.clear();
      ++connections_;
    }
    cv_.notify_all();
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
  }
}

bool FakeUpstream::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conn_fd_ >= 0; });
}

std::string FakeUpstream::wait_received(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  return received_;
}

void FakeUpstream::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    ssize_t n = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FakeUpstream::close() {
  std::lock_guard lock(mu_);
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_WR);
}

void FakeUpstream::reset() {
  std::lock_guard lock(mu_);
  if (conn_fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(conn_fd_, SHUT_RDWR);
}

FlowHarness::FlowHarness(HandlerScript script, FlowOptions opts) : options(std::move(opts)) {
  registry = std::make_shared<sidecar::HandlerRegistry>();
  sidecar::ControlApiSettings control_settings;
  control_settings.listen = *net::SocketAddress::parse("127.0.0.1:0");
  control_settings.token = kToken;
  control_settings.request_read_deadline = 2s;
  control_settings.socket_timeout = 5s;
  control_api = std::move(*sidecar::ControlApi::bind(std::move(control_settings), registry));

  handler = std::make_unique<test::FakeHandler>(
      [script = std::move(script)](const test::FakeRequest& req) {
        return script(session_id_of(req.body), req);
      });

  sidecar::HandlerClientSettings client_settings;
  client_settings.handler_url = options.handler_url_override.value_or(handler->url() + "/");
  client_settings.control_url = control_api->control_url();
  client_settings.control_token = kToken;
  client_settings.timeout = options.handler_timeout;
  auto client = std::make_shared<sidecar::HandlerClient>(client_settings, registry);

  auto ops = std::make_shared<core::OpTable>();
  (void)ops->add({kOp, kHost, client});

  core::RelayServerSettings settings;
  settings.account_id = kAccount;
  settings.op_names = {kOp};
  settings.listen = *net::SocketAddress::parse("127.0.0.1:0");
  settings.fetch_wait = options.fetch_wait;
  settings.result_wait = options.result_wait;
  settings.connect_timeout = options.connect_timeout;
  settings.max_sessions = options.max_sessions;
  settings.http_socket_timeout = 5s;
  core::DialMap dial;
  if (options.dial_override) {
    dial.emplace(kHost, *options.dial_override);
  } else if (options.dial_upstream) {
    dial.emplace(kHost, upstream.address());
  }
  settings.dial = std::make_shared<const core::DialMap>(std::move(dial));
  auto relay_server = core::RelayServer::start(
      std::move(settings), core::NotaryKeySet::make_static({notary.public_key()}, false),
      core::make_route_actions(ops));
  relay = std::move(*relay_server);
  (void)control_api->start();
}

FlowHarness::~FlowHarness() {
  // Sessions are closed first so that waiting fetch calls (and the handler calls around them)
  // end; then the control API and the fake handler.
  relay.reset();
  control_api.reset();
  handler.reset();
}

HttpReply FlowHarness::post_public(const std::string& target, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  auto signed_headers = notary.headers(target, body);
  Headers headers(signed_headers.begin(), signed_headers.end());
  headers.emplace_back("Content-Type", "application/json");
  return http_call("http://" + relay->local_address().to_string() + target, body, headers, timeout);
}

HttpReply FlowHarness::open(const std::string& task_id, const std::string& params) {
  std::string body = R"({"task":{"task_id":")" + task_id + R"(","op":")" + kOp + R"(","params":)" +
                     params + R"(,"provider":")" + kAccount + R"("}})";
  return post_public("/v2/sessions", body, 15s);
}

HttpReply FlowHarness::session_call(const std::string& id, const std::string& route,
                                    const std::string& body, const std::string& query) {
  std::string target = "/v2/sessions/" + id + "/" + route + (query.empty() ? "" : "?" + query);
  return post_public(target, body, 40s);
}

HttpReply FlowHarness::control(const std::string& target, const std::string& body,
                               std::optional<std::string> token, const char* method) {
  Headers headers{{"Content-Type", "application/json"}};
  if (token) headers.emplace_back("X-QV-Control-Token", *token);
  return http_call(control_url() + target, body, headers, 40s, method);
}

std::string FlowHarness::fetch_body(const std::string& session_id) {
  return R"({"session_id":")" + session_id +
         R"(","headers_before":[["Accept","application/json"]],"secret":[["Authorization","Bearer s3cr3t"]],"headers_after":[["X-After","1"]]})";
}

core::SessionPtr FlowHarness::session(const std::string& id) const {
  return relay->state()->sessions.lookup(id);
}

void FlowHarness::hand_result(const core::SessionPtr& s, std::optional<std::string> rejection) {
  {
    std::lock_guard lock(s->state.mu);
    s->state.data.fetch = core::FetchState::ResultDone;
    if (rejection) {
      s->state.data.result = std::unexpected(*rejection);
    } else {
      core::VerifiedResult result;
      result.status = 200;
      result.headers = {{"content-type", "text/plain"}};
      result.body = {'o', 'k'};
      result.raw = {'r', 'a', 'w'};
      result.proof.task_id = s->task.task_id;
      s->state.data.result = std::make_shared<const core::VerifiedResult>(std::move(result));
    }
  }
  s->state.cv.notify_all();
}

HandlerScript fetch_then_answer(std::shared_ptr<SharedReply> fetch_reply) {
  return [fetch_reply](const std::string& id, const test::FakeRequest& req) {
    Headers headers{{"Content-Type", "application/json"},
                    {"X-QV-Control-Token", req.header("X-QV-Control-Token").value_or("")}};
    HttpReply got = http_call(req.header("X-QV-Control-URL").value_or("") + "/local/fetch",
                              FlowHarness::fetch_body(id), headers, 40s);
    if (fetch_reply) fetch_reply->set(got);
    test::FakeReply reply;
    reply.body = R"({"json":{"fetch_status":)" + std::to_string(got.status) + "}}";
    return reply;
  };
}

}  // namespace qv::flowtest
