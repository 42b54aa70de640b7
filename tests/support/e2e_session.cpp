// The end-to-end session set-up shared by the in-process and the executable tests.
#include "support/e2e_session.hpp"

#include <unistd.h>

#include "util/bytes.hpp"

namespace qv::test {

using namespace std::chrono_literals;

// Sets up and judges the end-to-end sessions around one fixed JSON document. start_e2e_nginx
// serves that document, start_example_handler runs the handler as a child process, and
// run_e2e_session turns a case into session options and runs it. report_matches then compares the
// report with the case, using a digest of the same bytes nginx was given. The document is built
// once and padded with 2500 characters, so references to it stay valid and its digest never
// changes.
const std::string& e2e_document() {
  static const std::string doc =
      R"({"data":{"id":"20","text":"just setting up"},"pad":")" + std::string(2500, 'p') + "\"}";
  return doc;
}

std::string e2e_document_sha256() {
  return notary::sha256_hex(as_bytes(e2e_document()));
}

Result<std::unique_ptr<NginxFixture>> start_e2e_nginx(const std::string& api_key) {
  NginxOptions o;
  o.host = kE2eHost;
  o.api_key = api_key;
  o.documents.push_back({"/2/tweets/20", e2e_document()});
  return NginxFixture::start(o);
}

Result<ExampleHandler> start_example_handler(const std::string& credential,
                                             const std::string& accept_encoding,
                                             const std::string& control_url,
                                             const std::string& control_token) {
  const std::string exe = std::string(QV_BINARY_DIR) + "/qv-example-handler";
  // Checked up front so that a missing build gives a clear message instead of a failed child
  // process.
  if (::access(exe.c_str(), X_OK) != 0) return fail("build qv-example-handler first: " + exe);
  ExampleHandler h;
  // The port is chosen here and handed over in the environment, so url() needs nothing from the
  // handler's log.
  h.port = free_loopback_port();
  h.process = std::make_unique<ChildProcess>(
      std::vector<std::string>{exe},
      EnvChanges{{"QV_EXAMPLE_LISTEN", "127.0.0.1:" + std::to_string(h.port)},
                 {"QV_EXAMPLE_CREDENTIAL", credential},
                 {"QV_EXAMPLE_ACCEPT_ENCODING", accept_encoding},
                 {"QV_EXAMPLE_CONTROL_URL", control_url},
                 {"QV_EXAMPLE_CONTROL_TOKEN", control_token}});
  // Connecting earlier could be refused; on a timeout the child's stderr goes into the error.
  if (!h.process->wait_for_stderr("listening on", 5s)) {
    return fail("example handler did not start: " + h.process->stderr_text());
  }
  return h;
}

SessionOutcome run_e2e_session(const E2eCase& c, const std::string& sidecar_url,
                               const notary::NotaryIdentity& notary, const std::string& ca_file,
                               const std::function<void(notary::SessionOptions&)>& adjust) {
  notary::SessionOptions so;
  so.sidecar_url = sidecar_url;
  // Only a pointer is stored, so the caller's identity must live until the session has run.
  so.identity = &notary;
  so.task_id = std::string("e2e-") + c.name;
  so.op = c.op;
  so.params_json = R"({"post_id":"20"})";
  so.path = c.path;
  so.h2 = c.h2;
  so.ca_file = ca_file;
  so.wait_ms = 2000;
  so.exchange_timeout = 20s;
  so.output_timeout = 20s;
  if (adjust) adjust(so);
  return notary::run_session(so);
}

::testing::AssertionResult report_matches(const E2eCase& c, const SessionOutcome& r,
                                          const std::string& account) {
  if (!r) return ::testing::AssertionFailure() << r.error();
  auto failure = ::testing::AssertionFailure();
  bool ok = true;
  // Gathers every mismatch instead of stopping at the first, so one failure message shows them
  // all.
  auto expect = [&](bool holds, const std::string& what) {
    if (!holds) {
      ok = false;
      failure << what << "; ";
    }
  };
  expect(r->status == c.expect_status, "status " + std::to_string(r->status));
  expect(r->alpn == (c.h2 ? "h2" : "http/1.1"), "alpn " + r->alpn);
  expect(r->account_id == account, "account " + r->account_id);
  // The checks below read the output, so its absence ends the comparison, keeping the mismatches
  // found so far.
  if (!r->output_json) return failure << "no output: " << r->output_error.value_or("");
  const std::string& out = *r->output_json;
  expect(out.find("\"status\":" + std::to_string(c.expect_status)) != std::string::npos,
         "output " + out);
  // Only a 200 carries the document; for other statuses the body is not compared.
  if (c.expect_status == 200) {
    expect(r->body_sha256 == e2e_document_sha256(), "body digest " + r->body_sha256);
    expect(out.find(e2e_document_sha256()) != std::string::npos, "no digest in output " + out);
  }
  if (ok) return ::testing::AssertionSuccess();
  return failure;
}

}  // namespace qv::test
