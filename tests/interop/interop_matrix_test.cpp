// The interop matrix: whole notary sessions through the qv-sidecar executable against real
// servers from Debian packages as the upstream host (Apache httpd, h2o, lighttpd with GnuTLS
// and with wolfSSL, Caddy, nginx). Every server answers 200 only with the right X-Api-Key.
// Each server runs every scenario over HTTP/1.1 and h2 against one started instance; a cell
// passes when the notary's session completes with the scenario's status and body and the
// handler received the response as the server framed and coded it.
// A server whose package is missing skips its cells (with CI=true it fails instead).
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "interop/upstream_servers.hpp"
#include "notary/notary_identity.hpp"
#include "notary/session.hpp"
#include "support/fake_handler.hpp"
#include "support/http_call.hpp"
#include "support/nginx_fixture.hpp"
#include "support/sidecar_process.hpp"
#include "util/bytes.hpp"
#include "util/json_text.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;
using test::UpstreamKind;

constexpr const char* kHost = "api.qv.test";
constexpr const char* kAccount = "interop.near";
constexpr const char* kOp = "interop.get";
constexpr const char* kApiKey = "k-interop-7f3a";
const std::string kSeed(64, '7');

enum class Scenario { Plain, Gzip, Br, Chunked, Large, NotModified, WrongSecret };

struct ScenarioRow {
  Scenario scenario;
  const char* name;
  const char* path;
  const char* accept_encoding;  // empty: none asked for
  std::uint16_t status;
};

const ScenarioRow kScenarios[] = {
    {Scenario::Plain, "plain", test::kDocPath, "", 200},
    {Scenario::Gzip, "gzip", test::kDocPath, "gzip", 200},
    {Scenario::Br, "br", test::kDocPath, "br", 200},
    {Scenario::Chunked, "chunked", test::kChunkedPath, "", 200},
    {Scenario::Large, "large", test::kLargePath, "", 200},
    // If-Modified-Since equal to the file's time, with a coding asked for.
    {Scenario::NotModified, "304", test::kDocPath, "br", 304},
    {Scenario::WrongSecret, "403", test::kDocPath, "", 403},
};

const ScenarioRow* scenario_named(std::string_view name) {
  for (const auto& s : kScenarios) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// How one server answers where servers differ.
struct ServerTraits {
  const char* name;
  std::string coding_on_304;  // Content-Encoding its 304 keeps ("" for none)
  // Content-Disposition of /doc.json as the handler sees it, where the server sends one.
  std::optional<std::string> disposition;
  std::string cipher;  // the suite it must pick; empty: either AES-GCM suite
};

// ---- the provider's handler: one fetch per /handle call, shaped by the task's scenario ----

// The task id is "<server>.<h1|h2>.<scenario>"; the scenario names the request.
std::string fetch_request(const std::string& session_id, const ScenarioRow& s) {
  json::Writer w;
  w.begin_object().key("session_id").string(session_id);
  w.key("headers_before").begin_array();
  w.begin_array().string("Accept").string("application/json").end_array();
  if (*s.accept_encoding != '\0')
    w.begin_array().string("Accept-Encoding").string(s.accept_encoding).end_array();
  if (s.scenario == Scenario::NotModified)
    w.begin_array().string("If-Modified-Since").string(test::kDocumentTime).end_array();
  w.end_array();
  w.key("secret").begin_array();
  w.begin_array()
      .string("X-Api-Key")
      .string(s.scenario == Scenario::WrongSecret ? "k-wrong" : kApiKey)
      .end_array();
  w.end_array();
  w.key("headers_after").begin_array();
  w.begin_array().string("User-Agent").string("qv-interop/1").end_array();
  w.end_array();
  return w.end_object().take();
}

std::string header_of(simdjson::dom::element fetched, std::string_view name) {
  simdjson::dom::array headers;
  if (fetched["headers"].get(headers)) return {};
  for (auto pair : headers) {
    std::string_view n, v;
    if (pair.at(0).get(n) || pair.at(1).get(v)) continue;
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return std::string(v);
  }
  return {};
}

// What the handler states about the verified response: its status, body digest and the
// headers that show how the server framed and coded it.
test::FakeReply handle(const test::FakeRequest& req) {
  test::FakeReply reply;
  simdjson::dom::parser parser;
  simdjson::dom::element call;
  std::string_view session_id, task_id;
  if (parser.parse(req.body).get(call) || call["session_id"].get(session_id) ||
      call["task"]["task_id"].get(task_id)) {
    reply.status = 400;
    reply.body = R"({"error":"bad /handle body"})";
    return reply;
  }
  const ScenarioRow* s = scenario_named(task_id.substr(task_id.rfind('.') + 1));
  if (s == nullptr) {
    reply.body = R"({"error":"unknown scenario"})";
    return reply;
  }
  const test::Headers headers{
      {"Content-Type", "application/json"},
      {"X-QV-Control-Token", req.header("X-QV-Control-Token").value_or("")}};
  const test::HttpReply got =
      test::http_call(req.header("X-QV-Control-URL").value_or("") + "/local/fetch",
                      fetch_request(std::string(session_id), *s), headers, 60s);
  simdjson::dom::parser reply_parser;
  simdjson::dom::element fetched;
  std::uint64_t status = 0;
  std::string_view body_b64;
  if (got.status != 200 || reply_parser.parse(got.body).get(fetched) ||
      fetched["status"].get(status) || fetched["body_b64"].get(body_b64)) {
    json::Writer w;
    w.begin_object().key("error").string("fetch HTTP " + std::to_string(got.status) + ": " +
                                         got.body.substr(0, 300));
    reply.body = w.end_object().take();
    return reply;
  }
  const Bytes body = base64_decode(body_b64).value_or(Bytes{});
  json::Writer w;
  w.begin_object().key("json").begin_object();
  w.key("status").number(status);
  w.key("body_sha256").string(notary::sha256_hex(body));
  w.key("content_encoding").string(header_of(fetched, "content-encoding"));
  w.key("transfer_encoding").string(header_of(fetched, "transfer-encoding"));
  w.key("content_disposition").string(header_of(fetched, "content-disposition"));
  reply.body = w.end_object().end_object().take();
  return reply;
}

// ---- one server's stack and its cells ----

struct Stack {
  std::unique_ptr<test::SiteFolder> site;
  std::unique_ptr<test::ChunkedBackend> backend;
  std::unique_ptr<test::UpstreamServer> server;
  std::unique_ptr<test::NginxFixture> nginx;
  std::unique_ptr<test::FakeHandler> handler;
  std::unique_ptr<test::RunningSidecar> sidecar;
  std::string ca_file;

  std::string diagnostics() const {
    std::string out = sidecar ? sidecar->child.stderr_text() : std::string();
    if (out.size() > 4000) out = out.substr(out.size() - 4000);
    std::string upstream = server ? server->log() : nginx ? nginx->error_log() : std::string();
    if (upstream.size() > 4000) upstream = upstream.substr(upstream.size() - 4000);
    return "\n--- qv-sidecar:\n" + out + "\n--- upstream server:\n" + upstream;
  }
};

// Starts the handler and qv-sidecar for an upstream host listening on `port`.
Status start_provider(Stack& s, std::uint16_t port) {
  s.handler = std::make_unique<test::FakeHandler>(&handle);
  auto id = notary::NotaryIdentity::from_seed_text(kSeed);
  if (!id) return fail("notary key");
  s.sidecar = std::make_unique<test::RunningSidecar>(
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--control-listen", "127.0.0.1:0",
                               "--account-id", kAccount, "--op", std::string(kOp) + "=" + kHost,
                               "--trusted-key", id->public_key_hex(), "--dial",
                               std::string(kHost) + "=127.0.0.1:" + std::to_string(port),
                               "--handler-url", s.handler->url()},
      test::clean_sidecar_env());
  if (!s.sidecar->serving)
    return fail("qv-sidecar did not start: " + s.sidecar->child.stderr_text());
  return {};
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

struct Cell {
  std::string protocol;
  const ScenarioRow* row;
};

const std::string& expected_body(Scenario s) {
  static const std::string empty;
  switch (s) {
    case Scenario::Chunked:
      return test::chunk_document();
    case Scenario::Large:
      return test::large_document();
    case Scenario::NotModified:
    case Scenario::WrongSecret:
      return empty;
    default:
      return test::interop_document();
  }
}

std::string expected_coding(const ScenarioRow& s, const ServerTraits& t) {
  switch (s.scenario) {
    case Scenario::Gzip:
      return "gzip";
    case Scenario::Br:
      return "br";
    case Scenario::NotModified:
      return t.coding_on_304;
    default:
      return "";
  }
}

// Runs one session and checks its report and the handler's statement.
void run_cell(const Stack& stack, const ServerTraits& traits, const Cell& cell,
              std::string& matrix_line) {
  const ScenarioRow& s = *cell.row;
  const bool h2 = cell.protocol == "h2";
  auto id = notary::NotaryIdentity::from_seed_text(kSeed);
  notary::SessionOptions so;
  so.sidecar_url = stack.sidecar->public_url();
  so.identity = &*id;
  so.task_id = std::string(traits.name) + "." + cell.protocol + "." + s.name;
  so.op = kOp;
  so.params_json = "{}";
  so.path = std::string(s.path);
  so.h2 = h2;
  so.ca_file = stack.ca_file;
  so.wait_ms = 2000;
  so.exchange_timeout = 30s;
  so.output_timeout = 30s;
  const auto started = std::chrono::steady_clock::now();
  auto r = notary::run_session(so);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(r) << r.error() << stack.diagnostics();
  char line[160];
  std::snprintf(line, sizeof line, "  %-8s %-3s %-8s %3u  %-22s %.2f s\n", traits.name,
                cell.protocol.c_str(), s.name, r->status, r->cipher.c_str(), seconds);
  matrix_line = line;

  EXPECT_EQ(r->status, s.status);
  EXPECT_EQ(r->alpn, h2 ? "h2" : "http/1.1");
  if (traits.cipher.empty()) {
    EXPECT_TRUE(r->cipher == "TLS_AES_128_GCM_SHA256" || r->cipher == "TLS_AES_256_GCM_SHA384")
        << r->cipher;
  } else {
    EXPECT_EQ(r->cipher, traits.cipher);
  }
  ASSERT_TRUE(r->output_json) << "handler error: " << r->output_error.value_or("")
                              << stack.diagnostics();
  simdjson::dom::parser parser;
  simdjson::dom::element out;
  ASSERT_FALSE(parser.parse(*r->output_json).get(out)) << *r->output_json;
  std::uint64_t status = 0;
  std::string_view body_sha, coding, transfer, disposition;
  ASSERT_FALSE(out["status"].get(status) || out["body_sha256"].get(body_sha) ||
               out["content_encoding"].get(coding) || out["transfer_encoding"].get(transfer) ||
               out["content_disposition"].get(disposition))
      << *r->output_json;
  EXPECT_EQ(status, s.status) << *r->output_json;
  if (s.scenario == Scenario::WrongSecret) return;

  // Both sides decoded the same body, and it is the document served.
  const std::string want_sha = notary::sha256_hex(as_bytes(expected_body(s.scenario)));
  EXPECT_EQ(r->body_sha256, want_sha);
  EXPECT_EQ(body_sha, want_sha);
  // The server really coded and framed it as the scenario says.
  EXPECT_EQ(coding, expected_coding(s, traits)) << *r->output_json;
  if (s.scenario == Scenario::Chunked && !h2) {
    EXPECT_EQ(transfer, "chunked") << *r->output_json;
  }
  if (s.scenario == Scenario::Plain && traits.disposition) {
    EXPECT_EQ(disposition, *traits.disposition) << *r->output_json;
  }
}

void run_matrix(const Stack& stack, const ServerTraits& traits) {
  std::string table;
  const auto started = std::chrono::steady_clock::now();
  for (const char* protocol : {"h1", "h2"}) {
    for (const auto& row : kScenarios) {
      const Cell cell{protocol, &row};
      SCOPED_TRACE(std::string(traits.name) + " " + protocol + " " + row.name);
      std::string line;
      run_cell(stack, traits, cell, line);
      table += line.empty() ? std::string("  ") + traits.name + " " + protocol + " " + row.name +
                                  ": session failed\n"
                            : line;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "interop matrix, %s (server, protocol, scenario, status, cipher, time):\n%s"
      "  %s: %zu cells in %.2f s\n",
      traits.name, table.c_str(), traits.name, 2 * std::size(kScenarios), seconds);
}

// Skips (or, in CI, fails) when something the server needs is missing.
#define QV_REQUIRE_INSTALLED(missing)                                          \
  do {                                                                         \
    const std::string what_is_missing = (missing);                             \
    if (!what_is_missing.empty()) {                                            \
      if (in_ci()) FAIL() << what_is_missing << " (scripts/test installs it)"; \
      GTEST_SKIP() << what_is_missing;                                         \
    }                                                                          \
  } while (false)

void run_packaged_server(UpstreamKind kind, const ServerTraits& traits) {
  Stack stack;
  auto site = test::SiteFolder::make(kHost);
  ASSERT_TRUE(site) << site.error().chain_text();
  stack.site = std::move(*site);
  stack.ca_file = stack.site->ca_file();
  stack.backend = std::make_unique<test::ChunkedBackend>(kApiKey);
  ASSERT_TRUE(stack.backend->listening());
  test::UpstreamSite upstream{stack.site.get(), kHost, kApiKey, stack.backend->port()};
  auto server = test::UpstreamServer::start(kind, upstream);
  ASSERT_TRUE(server) << server.error().chain_text();
  stack.server = std::move(*server);
  auto provider = start_provider(stack, stack.server->port());
  if (!provider) GTEST_SKIP() << provider.error().message();
  run_matrix(stack, traits);
}

TEST(InteropMatrix, ApacheHttpd) {
  QV_REQUIRE_INSTALLED(test::upstream_missing(UpstreamKind::Apache));
  // mod_brotli keeps "Content-Encoding: br" on the 304; mod_headers sends a Latin-1 file name,
  // which the handler receives with U+FFFD over both protocols. Its configuration prefers
  // TLS_AES_256_GCM_SHA384 (the notary offers the AES-128 suite first).
  run_packaged_server(
      UpstreamKind::Apache,
      {"apache", "br", "inline; filename=\"caf\xEF\xBF\xBD.json\"", "TLS_AES_256_GCM_SHA384"});
}

TEST(InteropMatrix, H2o) {
  QV_REQUIRE_INSTALLED(test::upstream_missing(UpstreamKind::H2o));
  run_packaged_server(UpstreamKind::H2o, {"h2o", "", std::nullopt, ""});
}

TEST(InteropMatrix, LighttpdGnutls) {
  QV_REQUIRE_INSTALLED(test::upstream_missing(UpstreamKind::LighttpdGnutls));
  run_packaged_server(UpstreamKind::LighttpdGnutls, {"lt-gnutls", "", std::nullopt, ""});
}

TEST(InteropMatrix, LighttpdWolfssl) {
  QV_REQUIRE_INSTALLED(test::upstream_missing(UpstreamKind::LighttpdWolfssl));
  run_packaged_server(UpstreamKind::LighttpdWolfssl, {"lt-wolfssl", "", std::nullopt, ""});
}

TEST(InteropMatrix, Caddy) {
  QV_REQUIRE_INSTALLED(test::upstream_missing(UpstreamKind::Caddy));
  run_packaged_server(UpstreamKind::Caddy, {"caddy", "", std::nullopt, ""});
}

TEST(InteropMatrix, Nginx) {
  const std::string brotli = "/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so";
  QV_REQUIRE_INSTALLED(test::find_program("nginx").empty()
                           ? "nginx is not installed (Debian: nginx-light)"
                       : ::access(brotli.c_str(), R_OK) != 0
                           ? brotli + " is not installed (Debian: libnginx-mod-http-brotli-filter)"
                           : "");
  Stack stack;
  test::NginxOptions o;
  o.host = kHost;
  o.api_key = kApiKey;
  o.brotli = true;
  // The fixture serves every document also under /chunked/ through SSI, which sends it
  // chunked over HTTP/1.1.
  const std::string chunk_name =
      std::string(test::kChunkedPath).substr(std::string_view("/chunked").size());
  o.documents = {{test::kDocPath, test::interop_document()},
                 {test::kLargePath, test::large_document()},
                 {chunk_name, test::chunk_document()}};
  auto fx = test::NginxFixture::start(o);
  ASSERT_TRUE(fx) << fx.error().chain_text();
  stack.nginx = std::move(*fx);
  stack.ca_file = stack.nginx->ca_file();
  // Dated as the other servers' documents, so If-Modified-Since matches exactly.
  ASSERT_TRUE(test::write_documents(stack.nginx->dir() + "/www", false));
  auto provider = start_provider(stack, stack.nginx->port());
  if (!provider) GTEST_SKIP() << provider.error().message();
  run_matrix(stack, {"nginx", "", std::nullopt, ""});
}

}  // namespace
