// qv-notary: runs one notary session against a provider's qv-relay/2 API and reports each step.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "notary/session.hpp"
#include "util/bytes.hpp"
#include "util/json_text.hpp"

namespace {

using qv::notary::SessionReport;
using qv::notary::SessionStep;

// A named key file wins outright: if it can't be opened or read the result is empty, with no fall
// back to the environment. Empty is the only failure signal, and main turns it into exit status 2.
std::string read_seed_text(const std::string& key_file) {
  if (!key_file.empty()) {
    std::ifstream f(key_file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return f ? ss.str() : std::string();
  }
  const char* env = std::getenv("QV_NOTARY_KEY");
  // getenv returns null for an unset variable, and building a std::string from null is undefined,
  // so unset becomes the empty text.
  return env ? env : "";
}

// Builds the whole report as one object. Plain values go through string() or number(), while the
// proof and the output are already JSON text and go in through raw(); passing them to string()
// would turn the nested objects into quoted strings.
std::string report_json(const SessionReport& r) {
  qv::json::Writer w;
  w.begin_object();
  w.key("provider").begin_object().key("api").string(r.api).key("account_id").string(r.account_id);
  w.key("ops").begin_array();
  for (const auto& op : r.ops) w.string(op);
  w.end_array().end_object();
  w.key("session_id").string(r.session_id);
  w.key("host").string(r.host);
  w.key("path").string(r.path);
  w.key("status").number(r.status);
  w.key("alpn").string(r.alpn);
  w.key("cipher").string(r.cipher);
  w.key("response_bytes").number(r.delivered_size);
  w.key("response_sha256").string(r.response_sha256);
  w.key("body_sha256").string(r.body_sha256);
  w.key("proof").raw(r.proof_json);
  // Both output and output_error are written in each report, as null when absent, so a reader can
  // rely on the keys being there.
  w.key("output");
  if (r.output_json) {
    w.raw(*r.output_json);
  } else {
    w.null();
  }
  w.key("output_error");
  if (r.output_error) {
    w.string(*r.output_error);
  } else {
    w.null();
  }
  w.key("steps").begin_array();
  for (const auto& s : r.steps) {
    w.begin_object().key("step").string(s.name).key("detail").string(s.detail).end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

// Parses the options, loads the key, then runs one blocking session and maps its outcome to the
// exit status. The checks are ordered so that bad usage ends with 2 before run_session is called.
int main(int argc, char** argv) {
  CLI::App app{
      "qv-notary: run one notary session against a qv-relay/2 provider.\n"
      "Exit status: 0 done, 1 a step failed (the message names it), 2 bad usage, 3 the "
      "provider's handler reported an error"};
  qv::notary::SessionOptions o;
  std::string key_file;
  std::uint64_t epoch = 0;
  std::string path;
  bool json = false;
  bool show_key = false;
  // CLI11 reads the environment variable only when the option is not on the command line, so an
  // explicit --sidecar wins.
  app.add_option("--sidecar", o.sidecar_url, "provider's public API base URL")
      ->envname("QV_NOTARY_SIDECAR")
      ->capture_default_str();
  app.add_option("--source-address", o.source_address,
                 "local IP address of the calls to the sidecar (default: any)");
  app.add_option("--key-file", key_file,
                 "file holding the notary's Ed25519 seed (64 hex digits or Base64); "
                 "default: the QV_NOTARY_KEY environment variable");
  app.add_option("--op", o.op, "op name");
  app.add_option("--params", o.params_json, "op parameters as JSON")->capture_default_str();
  app.add_option("--task-id", o.task_id, "task id (default: a random one)");
  app.add_option("--provider", o.provider, "provider account id (default: the one it announces)");
  app.add_option("--path", path, "request path for ops that do not prescribe one (default /)");
  app.add_option("--ca-file", o.ca_file, "CA certificates for the upstream host (default: system)");
  app.add_option("--sidecar-ca-file", o.sidecar_ca_file,
                 "CA certificates for an https --sidecar URL, e.g. the provider's TLS proxy "
                 "(default: system)");
  app.add_flag("--insecure", o.insecure, "do not verify the upstream certificate (tests only)");
  app.add_flag("--h2", o.h2, "speak HTTP/2 to the upstream host (default HTTP/1.1)");
  app.add_option("--epoch", epoch, "epoch day of the notary key (default: today)");
  app.add_option("--wait-ms", o.wait_ms, "long-poll wait of each tls call")->capture_default_str();
  // A value outside the range, such as 60001, fails in parse() and so ends with status 2.
  app.add_option("--short-poll-ms", o.short_poll_ms,
                 "wait for the host's bytes with short calls this long before long polls "
                 "(0: long polls only)")
      ->capture_default_str()
      ->check(CLI::Range(0, 60000));
  bool one_connection = false;
  app.add_flag("--one-connection", one_connection,
               "make every call on one connection, one after another (default: a second "
               "connection carries tag1 and the output wait beside the calls before them)");
  app.add_flag("--json", json, "print one JSON report instead of the step lines");
  app.add_flag("--show-key", show_key, "print the notary's public key (hex) and exit");
  app.set_version_flag("-V,--version", std::string("qv-notary ") + QV_NOTARY_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version print and succeed; any other parse error is bad usage, status 2 as
    // the help says, whatever code the parser gives its kind.
    return app.exit(e) == 0 ? 0 : 2;
  }

  std::string seed_text = read_seed_text(key_file);
  if (seed_text.empty()) {
    std::cerr << "qv-notary: no notary key: give --key-file or set QV_NOTARY_KEY\n";
    return 2;
  }
  auto identity = qv::notary::NotaryIdentity::from_seed_text(seed_text);
  // Wiped before the result is checked, so the seed text is cleared on the error path too.
  qv::wipe(seed_text);
  if (!identity) {
    std::cerr << "qv-notary: " << identity.error().message() << "\n";
    return 2;
  }
  // Comes after the key is loaded but before the --op check: printing the public key needs a key
  // and no op. For the same reason --op is not marked as required in the parser.
  if (show_key) {
    std::cout << identity->public_key_hex() << "\n";
    return 0;
  }
  if (o.op.empty()) {
    std::cerr << "qv-notary: --op is required\n";
    return 2;
  }
  // Eight random bytes give 16 hex digits after the "task-" prefix.
  if (o.task_id.empty()) {
    qv::Bytes r(8);
    qv::random_fill(r);
    o.task_id = "task-" + qv::hex_encode(r);
  }
  if (!path.empty()) o.path = path;
  o.concurrent_calls = !one_connection;
  // Counting the option tells an explicit --epoch 0 from no option at all; without it o.epoch
  // keeps its own default.
  if (app.count("--epoch")) o.epoch = epoch;
  // A pointer into the local `identity`, which must stay alive and unmoved until run_session
  // returns.
  o.identity = &*identity;
  // With --json neither the key line nor the step callback is set up, so standard output carries
  // just the report. Errors go to standard error in both modes.
  if (!json) {
    std::cout << "notary key " << identity->public_key_hex() << "\n";
    o.on_step = [](const SessionStep& s) {
      // endl flushes each line, so progress shows at once even through a pipe.
      std::cout << "[" << s.name << "] " << s.detail << std::endl;
    };
  }

  // A failed session yields no report: even with --json nothing is printed to standard output, and
  // only the status and the error text tell.
  auto report = qv::notary::run_session(o);
  if (!report) {
    std::cerr << "qv-notary: failed at " << report.error() << "\n";
    return 1;
  }
  if (json) {
    std::cout << report_json(*report) << "\n";
  } else {
    std::cout << "output: " << report->output_json.value_or("null");
    if (report->output_error) std::cout << " (handler error: " << *report->output_error << ")";
    std::cout << "\n";
  }
  // A handler error still counts as a finished session: the report has been printed in full by
  // now, and only the status 3 sets it apart from success.
  return report->output_error ? 3 : 0;
}
