// Test fixture for the production setup on loopback: nginx as the upstream host, the example
// handler, qv-sidecar instances with the PROXY protocol, their own session id prefixes and
// operator listeners, and HAProxy running the shipped deploy/haproxy configuration with a
// certificate from a CA made at test time and its admin socket in the test's folder. Every
// process is ended by pid when the stack goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "notary/session.hpp"
#include "support/nginx_fixture.hpp"
#include "support/process.hpp"
#include "support/process_resources.hpp"
#include "util/error.hpp"

namespace qv::test {

inline constexpr const char* kDeployAccount = "deploy-provider.near";
inline constexpr const char* kDeployHost = "api.qv.test";
inline constexpr const char* kDeployKey = "k-deploy";

struct SidecarInstance {
  std::string prefix;
  std::uint16_t port = 0;          // its public listener, read from its start-up line
  std::uint16_t metrics_port = 0;  // its operator listener (/healthz), read from its log
  // The instance's own example handler: a handler sends the credential only to the one control
  // API it is configured with.
  std::unique_ptr<ChildProcess> handler;
  std::unique_ptr<ChildProcess> process;
};

struct DeployOptions {
  std::vector<std::string> prefixes = {"a1", "b2"};
  std::vector<std::string> extra_sidecar_args;  // e.g. per-address limits
  // False: the instances take plain connections and no HAProxy is started (direct figures).
  bool behind_proxy = true;
};

class DeployStack {
 public:
  static Result<std::unique_ptr<DeployStack>> start(const DeployOptions& options);
  ~DeployStack();

  // HAProxy's HTTPS address and the CA its certificate was signed by.
  std::string proxy_url() const;
  std::uint16_t proxy_port() const { return proxy_port_; }
  const std::string& proxy_ca_file() const { return proxy_ca_file_; }
  std::string instance_url(std::size_t i) const;
  std::vector<SidecarInstance>& instances() { return instances_; }
  NginxFixture& nginx() { return *nginx_; }
  std::string haproxy_log() const { return haproxy_ ? haproxy_->stderr_text() : std::string(); }

  // One command on HAProxy's admin socket and its answer (empty when it cannot be reached).
  std::string admin(const std::string& command) const;
  // The status HAProxy shows for instance i in backend qv_open ("UP", "DOWN", "UP 1/2", ...).
  std::string open_server_status(std::size_t i) const;

  // Session options for a notary session of the x.post.api.v1 op through `sidecar_url`.
  notary::SessionOptions session_options(const notary::NotaryIdentity& id,
                                         const std::string& sidecar_url, bool h2) const;

 private:
  DeployStack() = default;
  std::string dir_;
  std::unique_ptr<NginxFixture> nginx_;
  std::vector<SidecarInstance> instances_;
  std::unique_ptr<ChildProcess> haproxy_;
  std::uint16_t proxy_port_ = 0;
  std::string proxy_ca_file_;
  std::string admin_socket_;
};

// The notary seed whose key the instances trust.
const std::string& deploy_seed();

// A process's resident memory in KiB (from /proc), 0 when unknown.
long rss_kib(int pid);

}  // namespace qv::test
