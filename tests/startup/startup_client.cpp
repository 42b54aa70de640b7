// Client helpers of the start-up tests.
#include "startup_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

namespace qv::startuptest {
namespace {

// libcurl may deliver a body in several pieces, so each one is appended. Returning anything but
// the number of bytes offered would make libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, including the status line and the closing blank line.
// The blank line has no colon and is dropped; the "HTTP/" test drops a status line even if its
// reason text contains one.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && !line.starts_with("HTTP/")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<Headers*>(user)->emplace_back(std::string(line.substr(0, colon)),
                                              std::string(value));
  }
  return size * n;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

HttpReply http_call(const std::string& method, const std::string& url, const std::string& body,
                    const Headers& headers, std::chrono::milliseconds timeout) {
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  // A name with nothing after the colon removes that header. Otherwise libcurl may send "Expect:
  // 100-continue" with a larger body and wait for an answer before sending it.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads in
  // the test process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bypasses proxies set in the environment, so loopback calls go straight to the sidecar.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method == "POST") {
    // libcurl keeps the pointer and does not copy, so body has to live until the transfer ends.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Replaces only the method word; body is ignored for methods other than POST.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  // status stays 0 unless the whole transfer succeeds, so a timeout halfway leaves 0 even if
  // headers or part of the body arrived.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  // Binding to port 0 lets the kernel choose a free port, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

RawSocket::RawSocket(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks the failed connection, so that send returns false and the destructor does not close
    // the descriptor again.
    fd_ = -1;
  }
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// A partial write counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of a SIGPIPE that would end the test process.
bool RawSocket::send(const std::string& bytes) {
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> text_after(const std::string& log, const std::string& prefix,
                                      const std::string& until) {
  auto at = log.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  at += prefix.size();
  auto end = log.find(until, at);
  auto line_end = log.find('\n', at);
  // A match beyond the line end is refused: in "port 80 up\nport 90 down", prefix "port " with
  // until " down" gives nullopt. On a last line without a newline, line_end is npos and limits
  // nothing.
  if (end == std::string::npos || end > line_end) return std::nullopt;
  return log.substr(at, end - at);
}

std::uint16_t port_of(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  std::uint16_t port = 0;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  auto [end, ec] = std::from_chars(first, last, port);
  // The number has to fill the rest of the text and fit 16 bits: "[::1]:8080" gives 8080, while
  // "host:80x", "host:70000" and "host:" give 0.
  return ec == std::errc() && end == last ? port : 0;
}

std::vector<std::string> thread_names(int pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/comm");
      std::string name;
      // A thread can end between the directory listing and this read; it is then left out.
      if (std::getline(in, name)) names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

}  // namespace qv::startuptest
