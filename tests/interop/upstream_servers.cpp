// Upstream servers of the interop matrix: their configurations, start on a free port, stop by
// pid; the served documents and the chunked backend.
#include "interop/upstream_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "results/compress_util.hpp"
#include "support/e2e_session.hpp"
#include "support/nginx_fixture.hpp"

namespace qv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 2024-01-01 00:00:00 UTC, the time kDocumentTime names.
constexpr time_t kDocumentUnixTime = 1704067200;

// Creates missing parent folders, replaces the content and then sets both file times to the fixed
// document time. The servers derive Last-Modified from that time, so the 304 scenario depends on
// it. A failure to create the folder is not reported by itself; it surfaces as the failed write
// below.
Status write_file(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) return fail("cannot write " + path);
  // The file has to be closed before it is dated: closing flushes the buffered bytes, and a write
  // after utimensat would move the modification time to now.
  f.close();
  const timespec times[2] = {{kDocumentUnixTime, 0}, {kDocumentUnixTime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail("cannot date " + path);
  return {};
}

// A JSON document of `size` bytes whose padding is pseudo-random lower-case letters (so that it
// does not shrink to nothing under compression).
std::string json_document(std::size_t size, std::uint32_t seed) {
  // The result has exactly `size` bytes once `size` reaches 29: 27 for this opening and 2 for the
  // tail. For 65536 that leaves 65507 letters of padding. A smaller `size` still yields the
  // 29-byte document with an empty pad.
  std::string doc = R"({"data":{"id":"20"},"pad":")";
  const std::string tail = "\"}";
  std::uint32_t x = seed;
  while (doc.size() + tail.size() < size) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same text on each run and
    // platform. With seed 7 the first x is 1025555898, its top byte is 61, and 61 % 26 = 9 gives
    // 'j'.
    x = x * 1664525u + 1013904223u;
    doc += static_cast<char>('a' + (x >> 24) % 26);
  }
  return doc + tail;
}

// Falls back to "root" when the effective uid has no passwd entry, as can happen in a container.
// configure() asks for the name only when running as root.
std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// A file that cannot be opened reads as an empty string, so log() may be called before the server
// has created its error log.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The configuration of `kind` listening on `port`; returns the command that runs it in the
// foreground, and names the server's own error log.
struct Launch {
  std::vector<std::string> argv;
  // Environment changes for the child; of the servers here, Caddy is the one that sets them.
  EnvChanges env;
  // Empty when the server has no log file of its own; log() then relies on the child's stderr
  // alone.
  std::string log_file;
};

Result<Launch> configure(UpstreamKind kind, const UpstreamSite& site, const std::string& program,
                         std::uint16_t port) {
  const SiteFolder& f = *site.folder;
  const std::string dir = f.dir();
  const std::string p = std::to_string(port);
  const std::string backend = "127.0.0.1:" + std::to_string(site.backend_port);
  Launch l;
  switch (kind) {
    case UpstreamKind::Apache: {
      const std::string mods = "/usr/lib/apache2/modules/";
      std::string conf = "ServerRoot " + dir + "\nPidFile " + dir + "/httpd.pid\n" +
                         "DefaultRuntimeDir " + dir + "\nMutex file:" + dir + " default\n" +
                         "ErrorLog " + dir + "/httpd-error.log\nLogLevel warn\n";
      // Each name expands to both the module identifier and the file, as "ssl" gives ssl_module
      // and mod_ssl.so. Modules load in this order, and proxy_http builds on proxy, so proxy has
      // to precede it.
      for (const char* m : {"mpm_event", "authz_core", "ssl", "http2", "brotli", "deflate",
                            "filter", "headers", "mime", "proxy", "proxy_http"}) {
        conf += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
      }
      // As root the workers take the unprivileged account; the folder is readable by all.
      if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
      // Both compression filters sit in one chain and each consults Accept-Encoding: "br" is
      // handled by the first, "gzip" passes through it to DEFLATE, and a request naming neither
      // stays uncoded. The Require expression covers "/", so it guards the proxied path as well as
      // the files.
      conf +=
          "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\n"
          "MinSpareThreads 1\nMaxSpareThreads 16\n"
          "Listen 127.0.0.1:" +
          p + "\nServerName " + site.host + "\nDocumentRoot " + f.www() +
          "\nProtocols h2 http/1.1\nSSLEngine on\nSSLProtocol TLSv1.3\n" +
          // The server's order, not the client's: the notary offers AES-128 first.
          "SSLCipherSuite TLSv1.3 TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256\n"
          "SSLHonorCipherOrder on\n"
          "SSLCertificateFile " +
          f.cert_file() + "\nSSLCertificateKeyFile " + f.key_file() +
          "\nTypesConfig /dev/null\nForceType application/json\n" +
          // Unconditional, so that a 304 passes the filters too: mod_brotli then names
          // its coding on the 304, as it does for real sites.
          "SetOutputFilter BROTLI_COMPRESS;DEFLATE\n" + "ProxyPass /chunked/ http://" + backend +
          "/chunked/\n" + "<Location />\n  Require expr \"%{HTTP:X-Api-Key} == '" + site.api_key +
          "'\"\n" + "</Location>\n" +
          // A header value with a Latin-1 byte (obs-text), as sites with old file names send.
          "<Files \"doc.json\">\n  Header set Content-Disposition "
          "\"inline; filename=\\\"caf\xe9.json\\\"\"\n</Files>\n";
      if (auto st = write_file(dir + "/httpd.conf", conf); !st) return std::unexpected(st.error());
      l.argv = {program, "-f", dir + "/httpd.conf", "-DFOREGROUND"};
      l.log_file = dir + "/httpd-error.log";
      return l;
    }
    case UpstreamKind::H2o: {
      // In h2o's mruby handler, status 399 hands the request to the next handler of the same path,
      // while another status is the final answer. Handlers belong to a path, so the check is
      // inserted under both /chunked and /, ahead of the proxy or file handler. Its leading spaces
      // are part of the YAML nesting.
      const std::string check =
          "        mruby.handler: |\n"
          "          proc {|env| env[\"HTTP_X_API_KEY\"] == \"" +
          site.api_key +
          "\" ? [399, {}, []] : [403, {\"content-type\" => \"text/plain\"}, [\"forbidden\\n\"]] "
          "}\n";
      std::string conf = (::geteuid() == 0 ? "user: " + user_name() + "\n" : std::string()) +
                         "pid-file: " + dir + "/h2o.pid\nerror-log: " + dir +
                         "/h2o-error.log\nnum-threads: 2\n"
                         "listen:\n  host: 127.0.0.1\n  port: " +
                         p +
                         "\n  ssl:\n"
                         "    certificate-file: " +
                         f.cert_file() + "\n    key-file: " + f.key_file() +
                         "\n    minimum-version: TLSv1.3\n"
                         "    ocsp-update-interval: 0\n"
                         "hosts:\n  default:\n    paths:\n      /chunked:\n" +
                         check + "        proxy.reverse.url: http://" + backend +
                         "/chunked\n"
                         "      /:\n" +
                         check + "        file.dir: " + f.www() + "\n" +
                         "        file.mime.addtypes:\n          application/json: .json\n"
                         "        compress: [br, gzip]\n";
      if (auto st = write_file(dir + "/h2o.conf", conf); !st) return std::unexpected(st.error());
      l.argv = {program, "-c", dir + "/h2o.conf"};
      l.log_file = dir + "/h2o-error.log";
      return l;
    }
    case UpstreamKind::LighttpdGnutls:
    case UpstreamKind::LighttpdWolfssl: {
      const std::string tls = kind == UpstreamKind::LighttpdGnutls ? "mod_gnutls" : "mod_wolfssl";
      // The two lighttpd variants differ only in the TLS module loaded. url.access-deny compares
      // URL endings, and the empty ending matches every URL, so a request with another key gets
      // 403 whatever its path.
      std::string conf =
          "server.document-root = \"" + f.www() + "\"\nserver.bind = \"127.0.0.1\"\n" +
          "server.port = " + p + "\nserver.errorlog = \"" + dir + "/lighttpd-error.log\"\n" +
          "server.modules = (\"" + tls + "\", \"mod_access\", \"mod_deflate\", \"mod_proxy\")\n" +
          "server.feature-flags += (\"server.h2proto\" => \"enable\")\n"
          // Sends a proxied response as it arrives (chunked when its length is unknown).
          "server.stream-response-body = 2\n"
          "ssl.engine = \"enable\"\nssl.pemfile = \"" +
          f.cert_file() + "\"\nssl.privkey = \"" + f.key_file() +
          "\"\nssl.openssl.ssl-conf-cmd = (\"MinProtocol\" => \"TLSv1.3\")\n" +
          "mimetype.assign = (\".json\" => \"application/json\")\n"
          "deflate.mimetypes = (\"application/json\")\n"
          "deflate.allowed-encodings = (\"br\", \"gzip\")\n"
          "$REQUEST_HEADER[\"X-Api-Key\"] != \"" +
          site.api_key +
          "\" { url.access-deny = (\"\") }\n"
          "$HTTP[\"url\"] =^ \"/chunked/\" { proxy.server = (\"\" => ((\"host\" => \"127.0.0.1\", "
          "\"port\" => " +
          std::to_string(site.backend_port) + "))) }\n";
      if (auto st = write_file(dir + "/lighttpd.conf", conf); !st)
        return std::unexpected(st.error());
      l.argv = {program, "-D", "-f", dir + "/lighttpd.conf"};
      l.log_file = dir + "/lighttpd-error.log";
      return l;
    }
    case UpstreamKind::Caddy: {
      // Caddy sorts these directives by its own built-in order, not by their position: respond
      // runs before reverse_proxy and file_server, so a bad key is refused on both routes. With
      // the admin endpoint off, instances do not compete for its fixed default port.
      std::string conf =
          "{\n\tadmin off\n\tauto_https off\n\tstorage file_system " + dir + "/caddy-data\n" +
          "\tservers {\n\t\tprotocols h1 h2\n\t}\n}\nhttps://" + site.host + ":" + p + " {\n" +
          "\tbind 127.0.0.1\n\ttls " + f.cert_file() + " " + f.key_file() +
          " {\n\t\tprotocols tls1.3\n\t}\n" + "\t@bad not header X-Api-Key " + site.api_key +
          "\n\trespond @bad 403\n\treverse_proxy /chunked/* " + backend + "\n\troot * " + f.www() +
          "\n"
          // Caddy 2.6 compresses with gzip and zstd only: br comes from the precompressed file.
          "\tfile_server {\n\t\tprecompressed br gzip\n\t}\n}\n";
      if (auto st = write_file(dir + "/Caddyfile", conf); !st) return std::unexpected(st.error());
      l.argv = {program, "run", "--config", dir + "/Caddyfile", "--adapter", "caddyfile"};
      // Caddy keeps its autosaved configuration and data under these folders.
      l.env = {{"HOME", dir}, {"XDG_CONFIG_HOME", dir + "/xdg"}, {"XDG_DATA_HOME", dir + "/xdg"}};
      // log_file stays empty here, so diagnostics for Caddy come from the stderr that ChildProcess
      // captured.
      return l;
    }
  }
  return fail("unknown server kind");
}

}  // namespace

const std::string& interop_document() {
  return e2e_document();
}

const std::string& large_document() {
  // Built on first use and then shared. The test hashes this same string to get the digest it
  // expects, so the content can change without touching a stored hash.
  static const std::string doc = json_document(3 * 1024 * 1024, 7);
  return doc;
}

const std::string& chunk_document() {
  // The backend's thread and the test's thread both call this; initialization of a function-local
  // static is thread-safe, and the string is not modified afterwards.
  static const std::string doc = json_document(64 * 1024, 11);
  return doc;
}

// Makes a complete site: certificates for `host` plus the dated documents. dir_ is set right after
// mkdtemp, so on a later failure the destructor removes the half-filled folder.
Result<std::unique_ptr<SiteFolder>> SiteFolder::make(const std::string& host) {
  std::unique_ptr<SiteFolder> s(new SiteFolder());
  char tmpl[] = "/tmp/qv-interop-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("cannot make a temporary folder");
  s->dir_ = tmpl;
  // mkdtemp creates the folder with mode 0700, which would shut out server workers that run under
  // another account, such as Apache's "nobody".
  if (::chmod(tmpl, 0755) != 0) return fail("cannot open up " + s->dir_);
  if (auto st = make_test_certificates(s->dir_, host); !st) return std::unexpected(st.error());
  if (auto st = write_documents(s->www(), false); !st) return std::unexpected(st.error());
  return s;
}

// The error_code overload keeps a failed removal from throwing out of the destructor. dir_ is
// empty when mkdtemp failed, and then there is nothing to remove.
SiteFolder::~SiteFolder() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Paths are appended to `www` without a separator. The .gz and .br siblings serve servers that
// send precompressed files, as Caddy does here. The chunked document is left out when false is
// passed, because the callers get it from the ChunkedBackend or from nginx's SSI.
Status write_documents(const std::string& www, bool chunk_document_too) {
  const std::string& doc = interop_document();
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {kDocPath, doc},
           {std::string(kDocPath) + ".gz", gzip_bytes(doc, 9)},
           {std::string(kDocPath) + ".br", brotli_bytes(doc, 9)},
           {kLargePath, large_document()}}) {
    if (auto st = write_file(www + path, text); !st) return st;
  }
  if (chunk_document_too) return write_file(www + kChunkedPath, chunk_document());
  return {};
}

// Binds to port 0 on loopback, so the kernel picks a free port and getsockname reports it. On
// failure the constructor returns without a thread or listening socket, which the caller must
// check through listening().
ChunkedBackend::ChunkedBackend(std::string api_key) : api_key_(std::move(api_key)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
  // The thread starts last because run() reads listen_fd_ at once.
  thread_ = std::thread([this] { run(); });
}

// The order matters: run() notices the flag within one 100 ms poll, or after the connection it is
// serving, and the socket is closed only after the join so that the thread never polls a closed
// descriptor.
ChunkedBackend::~ChunkedBackend() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Serves one connection at a time; others wait in the listen backlog. The short poll timeout
// exists so that stopping_ is looked at even when nobody connects.
void ChunkedBackend::run() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void ChunkedBackend::serve(int fd) {
  // Limits each blocking receive or send to 5 seconds, so a silent peer cannot hold up the
  // destructor's join indefinitely.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  // The end of the head may arrive split over several reads, so the whole buffer is searched again
  // each time. Reading stops once 65536 bytes are held without an end.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  bool authorized = false;
  std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive and proxies may rewrite their case, so the name is lowered
    // before the comparison. The value is compared exactly, after blanks around it are cut.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For an all-blank value find_last_not_of returns npos, and npos + 1 wraps to 0, so the erase
    // is still valid and leaves an empty string.
    value.erase(value.find_last_not_of(" \t") + 1);
    // With a repeated header the last one decides.
    if (name == "x-api-key") authorized = value == api_key_;
  }
  auto send_all = [fd](const std::string& out) {
    for (std::size_t off = 0; off < out.size();) {
      // send may take only part of the data, hence the loop over `off`. MSG_NOSIGNAL turns a
      // closed peer into an error return; otherwise SIGPIPE could end the test process.
      const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (!authorized) {
    send_all(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
        "Connection: close\r\n\r\nforbidden\n");
    return;
  }
  const std::string& doc = chunk_document();
  auto chunk = [&](std::size_t at, std::size_t n) {
    std::ostringstream s;
    // The chunk size is hexadecimal, as HTTP/1.1 requires: 8192 bytes are announced as "2000".
    s << std::hex << n << "\r\n" << doc.substr(at, n) << "\r\n";
    return s.str();
  };
  constexpr std::size_t kFirst = 8192;
  if (!send_all("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                "chunked\r\nConnection: close\r\n\r\n" +
                chunk(0, kFirst)))
    return;
  // The head and first chunk are already out during this pause, so the proxying server has to deal
  // with a response whose end and length it does not yet know.
  std::this_thread::sleep_for(300ms);
  std::string rest;
  // The 65536-byte document makes 8 chunks of 8192: one sent above and 7 gathered here. The
  // zero-size chunk after them marks the end of the body; without it the proxy would see a
  // truncated response.
  for (std::size_t at = kFirst; at < doc.size(); at += kFirst)
    rest += chunk(at, std::min(kFirst, doc.size() - at));
  send_all(rest + "0\r\n\r\n");
}

// The third value is a module file that must exist besides the program. It tells the two lighttpd
// variants apart, as they share one executable.
UpstreamProgram upstream_program(UpstreamKind kind) {
  switch (kind) {
    case UpstreamKind::Apache:
      return {"apache2", "apache2 (mod_ssl, mod_http2, mod_brotli)", ""};
    case UpstreamKind::H2o:
      return {"h2o", "h2o", ""};
    case UpstreamKind::LighttpdGnutls:
      return {"lighttpd", "lighttpd lighttpd-mod-gnutls lighttpd-mod-deflate",
              "/usr/lib/lighttpd/mod_gnutls.so"};
    case UpstreamKind::LighttpdWolfssl:
      return {"lighttpd", "lighttpd lighttpd-mod-wolfssl lighttpd-mod-deflate",
              "/usr/lib/lighttpd/mod_wolfssl.so"};
    case UpstreamKind::Caddy:
      return {"caddy", "caddy", ""};
  }
  return {};
}

// Returns the first missing piece as a message, or an empty string when all is present;
// QV_REQUIRE_INSTALLED turns a message into a skip or a failure.
std::string upstream_missing(UpstreamKind kind) {
  const UpstreamProgram p = upstream_program(kind);
  if (find_program(p.program).empty())
    return p.program + " is not installed (Debian: " + p.packages + ")";
  if (!p.module.empty() && ::access(p.module.c_str(), R_OK) != 0)
    return p.module + " is not installed (Debian: " + p.packages + ")";
  if (kind == UpstreamKind::LighttpdGnutls || kind == UpstreamKind::LighttpdWolfssl) {
    if (::access("/usr/lib/lighttpd/mod_deflate.so", R_OK) != 0)
      return "lighttpd's mod_deflate is not installed (Debian: lighttpd-mod-deflate)";
  }
  return {};
}

Result<std::unique_ptr<UpstreamServer>> UpstreamServer::start(UpstreamKind kind,
                                                              const UpstreamSite& site) {
  if (auto missing = upstream_missing(kind); !missing.empty()) return fail(missing);
  const std::string program = find_program(upstream_program(kind).program);
  std::unique_ptr<UpstreamServer> s(new UpstreamServer());
  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port is only known to be free at this moment; another process can take it before the
    // server binds, which is why up to five attempts each pick a new one.
    s->port_ = free_loopback_port();
    auto launch = configure(kind, site, program, s->port_);
    if (!launch) return std::unexpected(launch.error());
    s->log_file_ = launch->log_file;
    // Removes the log of the previous attempt so that log() describes the current one.
    if (!s->log_file_.empty()) ::unlink(s->log_file_.c_str());
    s->child_ = std::make_unique<ChildProcess>(launch->argv, launch->env);
    if (!s->child_->started()) return fail("cannot start " + program);
    // Ready once the port accepts; a child that exits first lost the port (or refused its
    // configuration, which the next attempts show again in the log).
    bool exited = false;
    // Alternates between probing the port and checking for an exit, so a server that dies early
    // ends the wait at once. Probes of up to 50 ms, 200 times, allow a slow start roughly 10
    // seconds.
    for (int i = 0; i < 200 && !exited; ++i) {
      if (wait_for_port(s->port_, 50ms)) return s;
      exited = s->child_->wait_exit(1ms).has_value();
    }
    // The child is alive but never accepted; it is killed and reaped before the next attempt
    // reuses the same folder.
    if (!exited) {
      s->child_->signal(SIGKILL);
      s->child_->wait_exit(5s);
    }
    // The log must be taken before the reset, because the stderr text is held by the child object.
    last_log = s->log();
    s->child_.reset();
  }
  return fail(program + " did not start: " + last_log);
}

std::string UpstreamServer::log() const {
  // The log file follows stderr, so a caller that keeps only the tail, as Stack::diagnostics()
  // does, favours the server's own log.
  std::string out = child_ ? child_->stderr_text() : std::string();
  if (!log_file_.empty()) out += read_text(log_file_);
  return out;
}

// Asks for an orderly stop first and kills after 5 seconds. In Stack the server is declared after
// the site and backend, so it is destroyed before them and stops while its folder still exists.
UpstreamServer::~UpstreamServer() {
  if (!child_) return;
  child_->signal(SIGTERM);
  if (!child_->wait_exit(5s)) {
    child_->signal(SIGKILL);
    child_->wait_exit(5s);
  }
}

}  // namespace qv::test
