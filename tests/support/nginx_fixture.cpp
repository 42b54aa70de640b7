// nginx fixture: certificates through the openssl command, a generated config, readiness by
// connecting to the port.
#include "support/nginx_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qv::test {

namespace fs = std::filesystem;

// Runs a real nginx for tests. NginxFixture::start makes a temporary folder, fills it with
// certificates, documents and a config, then launches nginx on a picked port and returns once that
// port accepts a connection; if nginx exits or stays silent, it tries again with a newly picked
// port. The helpers find programs, run openssl and probe ports, and setup failures travel back as
// an error Status or Result. The folder and the child belong to the fixture as soon as they exist,
// so its destructor also cleans up after a start that fails midway.
std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The sbin folders come after PATH, so a program on PATH wins. An ordinary user's PATH often
  // lacks them, and nginx is commonly installed there.
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Tries up to 200 random ports by binding each without listening. The socket is closed again
// before returning, so the port is not reserved: a caller has to cope with losing it, as
// NginxFixture::start does by retrying. Returns 0 when no socket can be made or every try failed
// to bind.
std::uint16_t free_loopback_port() {
  // Below the kernel's ephemeral range: a port picked by binding port 0 is one that any other
  // process's port-0 bind or outgoing connection may take before the server it is meant for
  // binds it (a parallel suite makes thousands of such connections). Below the range only
  // pre-picked ports are taken, and a random pick among thousands rarely meets another.
  unsigned low = 32768, high = 60999;
  // If the file cannot be opened, low stays 32768; if its content cannot be parsed, low becomes 0
  // and the fallback range below is used.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  std::random_device seed;
  std::mt19937 pick(seed());
  const unsigned first = 10000;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // At least 1000 ports must lie between first and low. With low = 32768 the pick is from 10000
    // to 32767; with low = 10500 there are too few, so it is from 20000 to 59999 and may fall
    // inside the ephemeral range.
    const unsigned port = low >= first + 1000
                              ? std::uniform_int_distribution<unsigned>(first, low - 1)(pick)
                              : std::uniform_int_distribution<unsigned>(20000, 59999)(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return static_cast<std::uint16_t>(port);
  }
  return 0;
}

namespace {

Status write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) return fail("cannot write " + path);
  return {};
}

// args must not be empty: its first entry, the openssl subcommand, names the failing step in the
// error.
Status run_openssl(const std::vector<std::string>& args) {
  const std::string openssl = find_program("openssl");
  if (openssl.empty()) return fail("the openssl command is not installed");
  std::vector<std::string> argv{openssl};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv);
  if (r.exit_code != 0) return fail("openssl " + args.front() + " failed: " + r.err);
  return {};
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A loopback port without a listener refuses at once, so a blocking connect is quick enough as a
  // probe.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!port_accepts(port)) {
    // The clock is read only after a failed probe, so even a zero timeout gets one try.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The steps depend on each other: the CA key and certificate and the server's signing request must
// exist before the last command can sign. The first failing step ends the sequence, and files
// already written stay in dir for the caller to remove.
Status make_test_certificates(const std::string& dir, const std::string& host) {
  const std::string ext = dir + "/server.ext";
  if (auto st = write_file(ext, "subjectAltName=DNS:" + host +
                                    ",IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
      !st) {
    return st;
  }
  if (auto st =
          run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2",
                       "-subj", "/CN=qv test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
      !st) {
    return st;
  }
  if (auto st = run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr",
                             "-subj", "/CN=" + host});
      !st) {
    return st;
  }
  // The names and usages come from the extension file here, because the signing request carries
  // only the subject.
  return run_openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                      dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2",
                      "-extfile", ext});
}

Result<std::unique_ptr<NginxFixture>> NginxFixture::start(NginxOptions options) {
  const std::string nginx = find_program("nginx");
  if (nginx.empty()) return fail("nginx is not installed");
  std::unique_ptr<NginxFixture> fx(new NginxFixture());
  fx->options_ = std::move(options);
  char tmpl[] = "/tmp/qv-nginx-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("cannot make a temporary folder");
  fx->dir_ = tmpl;
  const std::string& dir = fx->dir_;
  if (auto st = make_test_certificates(dir, fx->options_.host); !st)
    return std::unexpected(st.error());
  fx->ca_file_ = dir + "/ca.pem";

  std::error_code ec;
  for (const auto& doc : fx->options_.documents) {
    // Each body is stored twice so that one request path works both ways: "/2/tweets/20" is read
    // from www/2/tweets/20, and "/chunked/2/tweets/20" from www/chunked/2/tweets/20. Folder errors
    // are not checked here, since the write that follows fails if the folder is missing.
    for (const std::string prefix : {"/www", "/www/chunked"}) {
      const fs::path file = dir + prefix + doc.path;
      fs::create_directories(file.parent_path(), ec);
      if (auto st = write_file(file.string(), doc.body); !st) return std::unexpected(st.error());
    }
  }
  for (const char* sub : {"/tmp_body", "/tmp_proxy", "/tmp_fastcgi", "/tmp_uwsgi", "/tmp_scgi"}) {
    fs::create_directories(dir + sub, ec);
  }

  std::string brotli_module, brotli_lines;
  if (fx->options_.brotli) {
    brotli_module = "/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so";
    if (::access(brotli_module.c_str(), R_OK) != 0)
      return fail("nginx's Brotli module is not installed: " + brotli_module);
    // nginx accepts load_module only ahead of the events and http blocks, so this line is put at
    // the very start of the config.
    brotli_module = "load_module " + brotli_module + ";\n";
    brotli_lines = "  brotli on;\n  brotli_types application/json;\n  brotli_min_length 1;\n";
  }

  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fx->port_ = free_loopback_port();
    const std::string port = std::to_string(fx->port_);
    std::string key = fx->options_.api_key;
    // With daemon and master process off, nginx stays the very child that was started, so its exit
    // can be watched and signals reach the server itself. The temp paths lie in the fixture's
    // folder so that no system folder needs to be writable. The empty types block makes every file
    // application/json, which the gzip filter is set to match. Under /chunked/ server-side
    // includes are on: nginx then cannot know the final length and sends HTTP/1.1 replies chunked.
    std::string conf =
        brotli_module + "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
        "/nginx.pid;\nerror_log stderr warn;\nevents { worker_connections 64; }\n"
        "http {\n  access_log off;\n"
        "  client_body_temp_path " +
        dir + "/tmp_body;\n  proxy_temp_path " + dir + "/tmp_proxy;\n  fastcgi_temp_path " + dir +
        "/tmp_fastcgi;\n  uwsgi_temp_path " + dir + "/tmp_uwsgi;\n  scgi_temp_path " + dir +
        "/tmp_scgi;\n"
        "  types { }\n  default_type application/json;\n"
        "  gzip on;\n  gzip_types application/json;\n  gzip_min_length 1;\n" +
        brotli_lines + "  server {\n    listen 127.0.0.1:" + port +
        " ssl http2;\n    server_name " + fx->options_.host + ";\n    ssl_certificate " + dir +
        "/server.pem;\n"
        "    ssl_certificate_key " +
        dir +
        "/server.key;\n    ssl_protocols TLSv1.3;\n"
        "    root " +
        dir +
        "/www;\n"
        "    if ($http_x_api_key != \"" +
        key +
        "\") { return 403; }\n"
        "    location / { }\n"
        "    location /chunked/ { ssi on; ssi_types *; }\n"
        "  }\n}\n";
    if (auto st = write_file(dir + "/nginx.conf", conf); !st) return std::unexpected(st.error());
    fx->nginx_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{nginx, "-p", dir, "-c", dir + "/nginx.conf"});
    if (!fx->nginx_->started()) return fail("cannot start nginx");
    // wait_exit doubles as the pause between probes: 100 rounds of 50 ms give a running nginx
    // about five seconds, while one that exits, for example because its port was taken, ends the
    // wait early.
    for (int i = 0; i < 100; ++i) {
      if (port_accepts(fx->port_)) return fx;
      if (fx->nginx_->wait_exit(std::chrono::milliseconds(50))) break;  // it exited: retry
    }
    // The text must be copied before reset destroys the child; the final error quotes the last
    // attempt.
    last_log = fx->nginx_->stderr_text();
    fx->nginx_.reset();
  }
  return fail("nginx did not start: " + last_log);
}

std::string NginxFixture::error_log() const {
  return nginx_ ? nginx_->stderr_text() : std::string();
}

NginxFixture::~NginxFixture() {
  if (nginx_) {
    nginx_->signal(SIGTERM);
    // nginx gets three seconds to stop on SIGTERM before it is killed. The child is gone before
    // the folder is removed, so it cannot write there any more.
    if (!nginx_->wait_exit(std::chrono::seconds(3))) nginx_->signal(SIGKILL);
    nginx_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace qv::test
