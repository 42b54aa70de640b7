// A small keep-alive server on the HTTP server layer, for load comparisons (see
// bench/http_server_vs_nginx.sh): every request gets a 13-byte text reply, answered on the
// consumer thread. Prints "listening on ADDRESS" once bound and runs until SIGINT or SIGTERM.
// Usage: bench_http_hello_server [ADDRESS]   (default 127.0.0.1:0)
#include <csignal>
#include <cstdio>
#include <string>

#include "http_server/http_server.hpp"
#include "util/net.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  auto address = qv::net::SocketAddress::parse(argc > 1 ? argv[1] : "127.0.0.1:0");
  if (!address) {
    std::fprintf(stderr, "bad address: %s\n", address.error().message().c_str());
    return 2;
  }
  qv::http::HttpServerConfig config;
  config.listen.push_back(*address);
  config.max_connections = 4096;
  auto server = qv::http::HttpServer::create(config);
  if (!server) {
    std::fprintf(stderr, "bind failed: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->local_address().to_string().c_str());
  std::fflush(stdout);
  while (!g_stop) {
    auto item = (*server)->recv();
    if (auto* request = std::get_if<qv::http::Request>(&item)) {
      qv::http::Response response{
          200, {{"Content-Type", "text/plain"}}, std::string("Hello, world\n")};
      (void)request->respond(std::move(response));
    }
  }
  return 0;
}
