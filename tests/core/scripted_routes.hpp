// A route function for the request-thread and reply tests, chosen by the request's path:
// "/slow" waits at a gate the test opens, "/shut" waits at that gate, shuts its connection down
// and then waits at a second gate, "/throw" throws, "/big" answers 16 MiB, anything else
// answers "fast" at once. And the fixture that starts a Relay API server with it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/route_gate.hpp"
#include "provider_core/admission/request_loop.hpp"
#include "provider_core/server/relay_server.hpp"

namespace qv::test {

// The gates the scripted routes stop at.
RouteGate& route_gate();
RouteGate& second_gate();

inline constexpr std::size_t kBigBodyBytes = 16 << 20;

core::RouteResult scripted_route(core::RelayServerState& state, http::Request& request);

// loopback_settings() with room for 200 connections, the given session and in-flight limits,
// and request threads that end after 200 ms idle.
core::RelayServerSettings scripted_settings(std::uint64_t max_sessions, std::uint64_t max_inflight);

// A Relay API server whose routes are scripted_route. Both gates are closed while a test runs
// and opened again before the server stops, so that a failed test does not leave routes waiting
// at shutdown.
class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the server; a failed start fails the test.
  void start(core::RelayServerSettings settings);

  std::unique_ptr<core::RelayServer> server;
};

}  // namespace qv::test
