// The process flow of qv-sidecar, callable from main.
#pragma once

namespace qv::sidecar {

// Logging, options, configuration, start-up, then serving until SIGINT or SIGTERM, which runs
// the orderly shutdown and ends the process with status 0 (a second signal ends it at once).
// SIGHUP reloads (SidecarHandle::reload) and serving goes on.
// Returns only for command-line usage errors, --help and --version; configuration and start-up
// errors end the process through report_fatal.
int run_main(int argc, char** argv);

}  // namespace qv::sidecar
