// The start-up sequence and the orderly shutdown of the sidecar's servers and threads.
#include "sidecar/startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "provider_core/keys/key_source.hpp"
#include "provider_core/ops/op_table.hpp"
#include "provider_core/routes/route_wiring.hpp"
#include "provider_core/server/relay_server_config.hpp"
#include "sidecar/handler_client.hpp"
#include "sidecar/handler_registry.hpp"
#include "sidecar/startup_checks.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"

namespace qv::sidecar {

namespace {

// How long shutdown lets control requests finish their replies once their sessions are closed.
constexpr auto kControlDrainLimit = std::chrono::seconds(5);

}  // namespace

std::string control_url_for(const net::SocketAddress& bound) {
  return "http://" + bound.to_string();
}

SidecarHandle::~SidecarHandle() {
  shutdown();
}

void SidecarHandle::wait() {
  if (relay_) relay_->wait();
}

void SidecarHandle::shutdown() {
  if (operator_view_) operator_view_->set_stopping();
  if (control_) control_->stop();
  if (relay_) relay_->shutdown();
  if (control_) {
    // A handler's waiting fetch is answered "session closed: server shutting down" once its
    // session is closed above; give those replies time to be written.
    const auto until = std::chrono::steady_clock::now() + kControlDrainLimit;
    while (control_->in_flight() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (key_poller_) key_poller_->stop();
  if (metrics_) metrics_->stop();
  if (operator_view_) operator_view_->clear();
  metrics_.reset();
  relay_.reset();
  control_.reset();
  key_poller_.reset();
}

void SidecarHandle::begin_drain() {
  if (operator_view_) operator_view_->set_draining();
  if (relay_) relay_->begin_drain();
}

std::size_t SidecarHandle::sessions_open() const {
  return relay_ ? relay_->sessions_open() : 0;
}

bool SidecarHandle::drained() const {
  return !relay_ || relay_->drained();
}

void SidecarHandle::reload() {
  if (key_poller_) {
    log::sidecar().info("SIGHUP received: polling the notary keys now");
    key_poller_->poll_now();
  } else {
    log::sidecar().info("SIGHUP received: static notary keys, nothing to reload");
  }
}

std::chrono::steady_clock::time_point SidecarHandle::request_loop_beat() const {
  if (!relay_) return {};
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(relay_->state()->request_loop_beat.load()));
}

net::SocketAddress SidecarHandle::public_address() const {
  return relay_ ? relay_->local_address() : net::SocketAddress{};
}

net::SocketAddress SidecarHandle::control_address() const {
  return control_ ? control_->local_address() : net::SocketAddress{};
}

net::SocketAddress SidecarHandle::metrics_address() const {
  return metrics_ ? metrics_->local_address() : net::SocketAddress{};
}

namespace {

// Binds the operator listener first, so that /healthz answers 503 while the rest starts.
Status start_operator_listener(const SidecarConfig& config, std::shared_ptr<OperatorView>& view,
                               std::unique_ptr<MetricsApi>& api) {
  if (!config.metrics_listen) return {};
  view = std::make_shared<OperatorView>();
  MetricsApiSettings settings;
  settings.listen = *config.metrics_listen;
  auto started = MetricsApi::start(std::move(settings), view);
  if (!started) return fail(fmt::format("metrics bind failed: {}", started.error().message()));
  api = std::move(*started);
  log::sidecar().info("metrics on {}", api->local_address().to_string());
  return {};
}

}  // namespace

Result<SidecarHandle> start(const SidecarConfig& config) {
  // 0. The operator listener, when configured.
  SidecarHandle handle;
  if (auto ok = start_operator_listener(config, handle.operator_view_, handle.metrics_); !ok)
    return std::unexpected(ok.error());

  // 1. Control address, handler URL and control token.
  auto token = run_control_checks(config);
  if (!token) return std::unexpected(token.error());

  // 2. The control API's listener; its bound address fixes the control URL.
  auto registry = std::make_shared<HandlerRegistry>();
  ControlApiSettings control_settings;
  control_settings.listen = config.control_listen;
  control_settings.token = *token;
  auto control = ControlApi::bind(std::move(control_settings), registry);
  if (!control) {
    wipe(*token);
    return fail(fmt::format("control bind failed: {}", control.error().message()));
  }
  handle.control_ = std::move(*control);
  const std::string control_url = control_url_for(handle.control_->local_address());

  // 3. The handler client.
  HandlerClientSettings client_settings;
  client_settings.handler_url = handler_base(config.handler_url);
  client_settings.control_url = control_url;
  client_settings.control_token = *token;
  client_settings.timeout = config.handler_timeout;
  wipe(*token);
  auto client = std::make_shared<HandlerClient>(std::move(client_settings), registry);

  // 4. The served ops.
  auto ops = core::build_op_table(config.ops, client);
  if (!ops) return std::unexpected(ops.error());

  // 5. The Relay API server: ops present (checked here too, so that no line about the settings
  // comes before that error), limits adjusted, key source, then the listener and its threads.
  if ((*ops)->empty()) return fail("no ops registered");
  const core::RelayServerConfig& relay_config = config.relay;
  core::RelayServerSettings settings = relay_config.server;
  settings.op_names = (*ops)->names();
  settings.http.listen = {config.listen};
  if (settings.http.proxy_protocol)
    log::sidecar().info(
        "PROXY protocol on for the public API: connections only from trusted proxies {}",
        net::join_cidrs(settings.http.trusted_proxies));
  if (!settings.session_id_prefix.empty())
    log::sidecar().info("session ids start with {}", settings.session_id_prefix);
  auto prepared = core::RelayServer::prepare(std::move(settings));
  if (!prepared) return std::unexpected(prepared.error());
  auto keys = core::start_key_source(relay_config.key_source, relay_config.trust_pending_builds,
                                     relay_config.key_poll_interval, relay_config.key_stale_after);
  handle.key_poller_ = std::move(keys.poller);
  auto relay =
      core::RelayServer::start(std::move(*prepared), keys.keys, core::make_route_actions(*ops));
  if (!relay) return std::unexpected(relay.error());  // the handle stops what was started
  handle.relay_ = std::move(*relay);
  if (handle.operator_view_) {
    handle.operator_view_->set_configuration(
        configured_limits(config, handle.relay_->state()->config), key_stale_limit(config));
    handle.operator_view_->set_relay(handle.relay_->state());
  }

  // 6. The control API loop.
  if (auto started = handle.control_->start(); !started) return std::unexpected(started.error());
  if (handle.operator_view_) {
    handle.operator_view_->set_control(
        [control = handle.control_.get()] { return control->open_connections(); });
  }

  // 7.
  log::sidecar().info("control API on {} (loopback only), handler at {}",
                      handle.control_->local_address().to_string(),
                      log::outside(config.handler_url));
  if (handle.operator_view_) handle.operator_view_->set_started();
  return handle;
}

}  // namespace qv::sidecar
