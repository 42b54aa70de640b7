// Test support for the end-to-end sessions: nginx serving the example document as the upstream
// host, the example handler executable, and one notary session (with the checks every
// session's report must pass) against whichever provider the test started.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "notary/notary_identity.hpp"
#include "notary/session.hpp"
#include "support/nginx_fixture.hpp"
#include "support/process.hpp"
#include "util/error.hpp"

namespace qv::test {

inline constexpr const char* kE2eHost = "api.qv.test";
inline constexpr const char* kPostOp = "x.post.api.v1";
inline constexpr const char* kChunkedOp = "chunked.op";

// The JSON document nginx serves at /2/tweets/20, and its SHA-256 in hex.
const std::string& e2e_document();
std::string e2e_document_sha256();

// nginx for kE2eHost, checking the API key `api_key`.
Result<std::unique_ptr<NginxFixture>> start_e2e_nginx(const std::string& api_key);

// The example handler executable on a free loopback port, ready once it logs that it listens.
// It sends fetch requests (and so the credential) only to control_url, the sidecar's control API,
// and only for /handle calls carrying control_token (the sidecar's fixed --control-token).
struct ExampleHandler {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port = 0;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};
Result<ExampleHandler> start_example_handler(const std::string& credential,
                                             const std::string& accept_encoding,
                                             const std::string& control_url,
                                             const std::string& control_token);

// One session a notary runs: over h1 or h2, with the handler's credential and encoding, for an
// op (and a path other than the op's own), with the upstream status it must end with.
struct E2eCase {
  const char* name;
  bool h2;
  std::string accept_encoding;
  std::string credential;
  std::string op;
  std::optional<std::string> path;
  std::uint16_t expect_status;
};

using SessionOutcome = std::expected<notary::SessionReport, std::string>;

// Runs the case's session against the provider at `sidecar_url`; `adjust`, when given, changes
// the session's options last.
SessionOutcome run_e2e_session(const E2eCase& c, const std::string& sidecar_url,
                               const notary::NotaryIdentity& notary, const std::string& ca_file,
                               const std::function<void(notary::SessionOptions&)>& adjust = {});

// The report has the case's status and protocol, the provider's account, and an output that
// carries the status (and the document's digest on success).
::testing::AssertionResult report_matches(const E2eCase& c, const SessionOutcome& r,
                                          const std::string& account);

}  // namespace qv::test
