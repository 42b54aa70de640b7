// The process flow of qv-sidecar, callable from main.
#pragma once

namespace qv::sidecar {

// Logging, options, configuration and start-up checks; returns the process exit status
// (fatal configuration errors end the process through report_fatal).
int run_main(int argc, char** argv);

}  // namespace qv::sidecar
