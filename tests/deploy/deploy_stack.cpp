// Starting the loopback production stack: the shipped HAProxy configuration with its paths,
// ports and backends pointed at the test's own processes.
#include "deploy_stack.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "util/net.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the whole file as one string. Only a failed open is an error; an empty file yields an
// empty string, because the state of the string stream is not looked at.
Result<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncation matters for haproxy.cfg, which start() writes again on each attempt: the new text
// takes the place of the old one and is not added to it.
Status write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return out ? Status{} : fail("cannot write " + path);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "instance2" turned into "instance20" would otherwise match forever.
  // `from` must not be empty.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// An example instance's lines with its ports made those of the test's instance `inst`.
void point_at(std::string& line, int example, const SidecarInstance& inst) {
  replace_all(line, "127.0.0.1:880" + std::to_string(example),
              "127.0.0.1:" + std::to_string(inst.port));
  replace_all(line, "port 910" + std::to_string(example),
              "port " + std::to_string(inst.metrics_port));
}

// The shipped configuration for this stack: it runs unprivileged in the foreground and logs
// nowhere; the listeners (IPv4 and IPv6 loopback), certificate, map and admin socket are the
// test's; the two example instances become the test's instances (more instances copy the
// second one's lines).
Result<std::string> haproxy_config(const std::string& dir, std::uint16_t port,
                                   const std::vector<SidecarInstance>& instances) {
  // Read from the source tree at run time, so the tests exercise the configuration as it is
  // shipped. A failed read is handed on as this function's own error.
  auto shipped = read_text(std::string(QV_SOURCE_DIR) + "/deploy/haproxy/haproxy.cfg");
  if (!shipped) return shipped;
  std::string out;
  std::istringstream lines(*shipped);
  for (std::string line; std::getline(lines, line);) {
    // The directives are compared from the first non-space character, so the indentation of a
    // section does not matter. A blank line gives an empty word and is kept.
    auto first = line.find_first_not_of(' ');
    std::string word = first == std::string::npos ? "" : line.substr(first);
    if (word.starts_with("chroot ") || word.starts_with("user ") || word.starts_with("group ") ||
        word == "daemon" || word.starts_with("log /dev/log"))
      continue;
    // The example's second instance: one copy per test instance after the first.
    if (line.find("instance2") != std::string::npos) {
      // With two test instances the line comes out once, with three it comes out as "instance2"
      // and then "instance3". With a single instance the loop does not run, and the second
      // example's lines disappear.
      for (std::size_t i = 1; i < instances.size(); ++i) {
        std::string copy = line;
        replace_all(copy, "instance2", "instance" + std::to_string(i + 1));
        point_at(copy, 2, instances[i]);
        out += copy + "\n";
      }
      continue;
    }
    // All remaining lines keep their "instance1" names and get the first instance's ports. This
    // needs at least one entry in `instances`.
    point_at(line, 1, instances[0]);
    out += line + "\n";
  }
  // The two bind patterns do not overlap: "bind :::443" does not contain "bind :443", so the order
  // of these two replacements is free. Both listeners share the one port.
  replace_all(out, "bind :443", "bind 127.0.0.1:" + std::to_string(port));
  replace_all(out, "bind :::443", "bind ::1:" + std::to_string(port));
  replace_all(out, "/run/haproxy/admin.sock", dir + "/admin.sock");
  replace_all(out, "/etc/haproxy/certs/qv-sidecar.pem", dir + "/haproxy.pem");
  replace_all(out, "/etc/haproxy/qv-sidecar-instances.map", dir + "/instances.map");
  return out;
}

// Fixed on both sides: the example handler answers only /handle calls that carry it.
constexpr const char* kDeployControlToken = "deploy-control-token-0123456789";

// The pattern's first group must capture the port's digits. Returns 0 when nothing matches, which
// start() takes as a failed start-up; the first match in the log wins.
std::uint16_t port_from_line(const std::string& log, const char* pattern) {
  const std::regex line(pattern);
  std::smatch m;
  if (!std::regex_search(log, m, line)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

}  // namespace

// One fixed text, because both ends derive from it: start() passes its public key to the instances
// as --trusted-key, and the tests sign with the identity made from it.
const std::string& deploy_seed() {
  static const std::string seed(64, '7');
  return seed;
}

long rss_kib(int pid) {
  auto status = read_text("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  auto at = status->find("VmRSS:");
  // Skips the 6 characters of "VmRSS:"; atol then passes over the blanks and stops before the
  // unit, so "VmRSS:    5120 kB" gives 5120.
  return at == std::string::npos ? 0 : std::atol(status->c_str() + at + 6);
}

// Starts the processes from back to front, since each one needs the ports of those behind it:
// nginx, then a handler and a sidecar per prefix, then HAProxy. On an early return the unique_ptr
// destroys the half-built stack, and the destructor ends what was already started and removes the
// folder.
Result<std::unique_ptr<DeployStack>> DeployStack::start(const DeployOptions& options) {
  const std::string haproxy = find_program("haproxy");
  if (haproxy.empty()) return fail("haproxy is not installed");
  std::unique_ptr<DeployStack> s(new DeployStack());
  char tmpl[] = "/tmp/qv-deploy-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("cannot make a temporary folder");
  s->dir_ = tmpl;

  NginxOptions o;
  o.host = kDeployHost;
  o.api_key = kDeployKey;
  // The document's id is the post_id that session_options() asks for; change both together.
  o.documents.push_back({"/2/tweets/20", R"({"data":{"id":"20","text":"behind the proxy"}})"});
  auto nginx = NginxFixture::start(o);
  if (!nginx) return std::unexpected(nginx.error());
  s->nginx_ = std::move(*nginx);

  auto id = notary::NotaryIdentity::from_seed_text(deploy_seed());
  for (const auto& prefix : options.prefixes) {
    SidecarInstance inst;
    inst.prefix = prefix;
    // Handler and sidecar must know each other's address before either runs: the handler gets the
    // control URL in its environment, the sidecar gets the handler URL as an argument. So these
    // two ports are picked beforehand, while the public and metrics listeners can use port 0.
    const std::uint16_t handler_port = free_loopback_port();
    const std::uint16_t control_port = free_loopback_port();
    inst.handler = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(QV_BINARY_DIR) + "/qv-example-handler"},
        EnvChanges{{"QV_EXAMPLE_LISTEN", "127.0.0.1:" + std::to_string(handler_port)},
                   {"QV_EXAMPLE_CREDENTIAL", kDeployKey},
                   {"QV_EXAMPLE_CONTROL_URL", "http://127.0.0.1:" + std::to_string(control_port)},
                   {"QV_EXAMPLE_CONTROL_TOKEN", kDeployControlToken}});
    if (!inst.handler->wait_for_stderr("listening on", 5s))
      return fail("example handler did not start: " + inst.handler->stderr_text());
    std::vector<std::string> argv{
        sidecar_exe(),
        "--listen",
        "127.0.0.1:0",
        "--control-listen",
        "127.0.0.1:" + std::to_string(control_port),
        "--account-id",
        kDeployAccount,
        "--op",
        std::string("x.post.api.v1=") + kDeployHost,
        "--trusted-key",
        id->public_key_hex(),
        "--dial",
        std::string(kDeployHost) + "=127.0.0.1:" + std::to_string(s->nginx_->port()),
        "--handler-url",
        "http://127.0.0.1:" + std::to_string(handler_port),
        "--session-id-prefix",
        prefix,
        "--metrics-listen",
        "127.0.0.1:0",
        "--control-token",
        kDeployControlToken};
    if (options.behind_proxy)
      argv.insert(argv.end(), {"--proxy-protocol", "--trusted-proxy", "127.0.0.1"});
    argv.insert(argv.end(), options.extra_sidecar_args.begin(), options.extra_sidecar_args.end());
    inst.process = std::make_unique<ChildProcess>(argv);
    // The public and metrics ports are read from the log right after this wait, so their lines
    // must be printed before the "control API on" line.
    if (!inst.process->wait_for_stderr("control API on", 10s))
      return fail("qv-sidecar did not start: " + inst.process->stderr_text());
    inst.port = port_from_line(inst.process->stderr_text(), R"(listening on 127\.0\.0\.1:(\d+))");
    inst.metrics_port =
        port_from_line(inst.process->stderr_text(), R"(metrics on 127\.0\.0\.1:(\d+))");
    if (inst.port == 0 || inst.metrics_port == 0)
      return fail("no listening lines: " + inst.process->stderr_text());
    // Stored only once its process runs and both ports are known; the destructor relies on
    // `process` being set in each stored instance.
    s->instances_.push_back(std::move(inst));
  }

  // Without a proxy, haproxy_ stays null, proxy_port_ stays 0 and the CA path stays empty.
  if (!options.behind_proxy) return s;
  if (auto st = make_test_certificates(s->dir_, "localhost"); !st)
    return std::unexpected(st.error());
  s->proxy_ca_file_ = s->dir_ + "/ca.pem";
  s->admin_socket_ = s->dir_ + "/admin.sock";
  auto cert = read_text(s->dir_ + "/server.pem");
  auto key = read_text(s->dir_ + "/server.key");
  if (!cert || !key) return fail("cannot read the test certificate");
  // HAProxy reads the certificate and its private key from a single PEM file.
  if (auto st = write_text(s->dir_ + "/haproxy.pem", *cert + *key); !st)
    return std::unexpected(st.error());
  std::string map;
  // Maps each session id prefix to its backend, for the default options "a1 qv_instance1" and "b2
  // qv_instance2". The numbers must match those haproxy_config() gives the copied lines.
  for (std::size_t i = 0; i < s->instances_.size(); ++i)
    map += s->instances_[i].prefix + " qv_instance" + std::to_string(i + 1) + "\n";
  if (auto st = write_text(s->dir_ + "/instances.map", map); !st)
    return std::unexpected(st.error());

  std::string last_log;
  // A port found free can be taken before HAProxy binds it, so each attempt picks a new port and
  // writes the configuration anew.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->proxy_port_ = free_loopback_port();
    auto config = haproxy_config(s->dir_, s->proxy_port_, s->instances_);
    if (!config) return std::unexpected(config.error());
    if (auto st = write_text(s->dir_ + "/haproxy.cfg", *config); !st)
      return std::unexpected(st.error());
    // With -db HAProxy stays in the foreground, so signals to this child reach HAProxy itself.
    s->haproxy_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{haproxy, "-db", "-f", s->dir_ + "/haproxy.cfg"});
    if (wait_for_port(s->proxy_port_, 10s)) return s;
    // The log is copied before the process object goes away, so that the final error can show why
    // the last attempt failed.
    last_log = s->haproxy_->stderr_text();
    s->haproxy_->signal(SIGKILL);
    s->haproxy_->wait_exit(3s);
    s->haproxy_.reset();
  }
  return fail("haproxy did not start: " + last_log);
}

DeployStack::~DeployStack() {
  // Stops the proxy before the instances behind it, and nginx last. Each process gets SIGTERM and
  // some time to exit, then SIGKILL.
  if (haproxy_) {
    haproxy_->signal(SIGTERM);
    if (!haproxy_->wait_exit(5s)) haproxy_->signal(SIGKILL);
  }
  for (auto& inst : instances_) {
    inst.process->signal(SIGTERM);
    if (!inst.process->wait_exit(10s)) inst.process->signal(SIGKILL);
  }
  haproxy_.reset();
  instances_.clear();
  nginx_.reset();
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string DeployStack::admin(const std::string& command) const {
  net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its closing zero byte must fit in sun_path; a longer path gives an empty answer
  // instead of a truncated address.
  if (!fd || admin_socket_.size() >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path, admin_socket_.c_str(), admin_socket_.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  // Five seconds for each send or receive. A receive that times out ends the read loop, and the
  // text gathered so far is returned.
  const timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const std::string line = command + "\n";
  // MSG_NOSIGNAL turns a connection closed by HAProxy into an error return; SIGPIPE would end the
  // test process. A partly sent command counts as failed.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return {};
  // Without "prompt" mode HAProxy answers one command and closes the connection.
  std::string answer;
  char buf[4096];
  // Bounds the answer to 1024 reads of at most 4096 bytes, 4 MiB in all.
  for (int reads = 0; reads < 1024; ++reads) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// Finds the column by its header name, not by a fixed position, then the row of the server in
// qv_open. Index 0 means server "instance1". Empty when the socket gives no answer or there is no
// such row.
std::string DeployStack::open_server_status(std::size_t i) const {
  // "show stat" is CSV with a header line "# pxname,svname,...,status,..."
  const std::string stat = admin("show stat");
  std::istringstream lines(stat);
  std::string header;
  std::getline(lines, header);
  auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) out.push_back(cell);
    return out;
  };
  const auto names = fields(header);
  const auto at = std::find(names.begin(), names.end(), "status");
  if (at == names.end()) return {};
  const auto column = static_cast<std::size_t>(at - names.begin());
  const std::string server = "instance" + std::to_string(i + 1);
  for (std::string line; std::getline(lines, line);) {
    const auto row = fields(line);
    // The size check also skips blank lines and rows too short to have a status cell.
    if (row.size() > column && row[0] == "qv_open" && row[1] == server) return row[column];
  }
  return {};
}

std::string DeployStack::proxy_url() const {
  return "https://127.0.0.1:" + std::to_string(proxy_port_);
}

std::string DeployStack::instance_url(std::size_t i) const {
  return "http://127.0.0.1:" + std::to_string(instances_[i].port);
}

// The options hold a pointer to `id`, which must outlive the session. Two CAs are in play:
// sidecar_ca_file checks HAProxy's certificate and is empty without a proxy, while ca_file is the
// one for nginx as the upstream.
notary::SessionOptions DeployStack::session_options(const notary::NotaryIdentity& id,
                                                    const std::string& sidecar_url, bool h2) const {
  notary::SessionOptions so;
  so.sidecar_url = sidecar_url;
  so.sidecar_ca_file = proxy_ca_file_;
  so.identity = &id;
  // Shared by all stacks in the process and atomic, because tests call this from several threads
  // at once; each call gets its own task id, "deploy-task-0", "deploy-task-1" and so on.
  static std::atomic<int> task_number{0};
  so.task_id = "deploy-task-" + std::to_string(task_number.fetch_add(1));
  so.op = "x.post.api.v1";
  so.params_json = R"({"post_id":"20"})";
  so.h2 = h2;
  so.ca_file = nginx_->ca_file();
  so.wait_ms = 2000;
  so.exchange_timeout = std::chrono::seconds(20);
  so.output_timeout = std::chrono::seconds(20);
  return so;
}

}  // namespace qv::test
