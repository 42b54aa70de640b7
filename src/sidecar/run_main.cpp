// Process flow: logging first, then options and configuration, then the start-up checks.
#include "sidecar/run_main.hpp"

#include <csignal>

#include "provider_core/relay_server_config.hpp"
#include "sidecar/args.hpp"
#include "sidecar/config.hpp"
#include "sidecar/fatal.hpp"
#include "sidecar/startup_checks.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"

namespace qv::sidecar {

int run_main(int argc, char** argv) {
  // Writes to closed sockets must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::init_logging();

  auto args = parse_args(argc, argv);
  if (!args) return args.error();
  auto config = build_config(*args);
  if (!config) report_fatal(config.error());

  auto token = run_control_checks(*config);
  if (!token) report_fatal(token.error());
  if (auto ok = check_ops(config->ops); !ok) report_fatal(ok.error());
  auto relay_config = make_relay_server_config(*config);
  core::adjust_limits(relay_config);

  // The servers are not started yet: a configuration that passes every check exits cleanly.
  wipe(*token);
  return 0;
}

}  // namespace qv::sidecar
