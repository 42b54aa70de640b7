// provider_core/relay (floor 4): the session's TCP connection to its upstream host: dialling
// (host_dial.hpp), the reader thread, host writes and the tls route (here).
// Uses: types/, session/. Used by: routes/, sidecar's fetch call.
//
// The TCP relay between the notary's tls calls and the upstream host:
// connecting the session to its host, the reader thread that buffers the host's
// bytes, writes to the host, and the tls call with long polling and coalescing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "provider_core/relay/host_dial.hpp"
#include "provider_core/types/reply.hpp"
#include "provider_core/session/session.hpp"
#include "util/error.hpp"

namespace qv::core {

inline constexpr std::size_t kReaderChunk = 16384;
inline constexpr std::size_t kReaderHighWater = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kReaderPause{200};
inline constexpr std::chrono::milliseconds kCoalesceWindow{100};
inline constexpr std::size_t kTlsReplyLimit = 1024 * 1024;

// Dials the session's host (its dial-map entry, else port 443) with the
// session's connect timeout per address.
std::expected<HostConnection, DialError> connect_host(const Session& session);

// Starts "qv-rx-" + 8 characters of the id running read_host on the reader's
// handle. On failure the handle is closed and the thread error returned.
Status start_reader(const SessionPtr& session, net::Fd reader);

// Reader thread body: fills the session's reader buffer until the host ends the
// stream, a read fails or the session marks end of stream; pauses at the
// high-water mark.
void read_host(SessionPtr session, net::Fd reader);

// Writes all bytes to the host under the host writer lock (502 when there is no
// connection or the write fails), within the dialer's write_limit for the whole write: a host that
// reads too slowly or not at all has its connection shut down (502 "write to host timed
// out"). Closing the session ends a write in progress at once. Callers hold the session's
// tls-call lock.
std::expected<void, RouteFailure> write_to_host(Session& session,
                                                std::span<const std::uint8_t> bytes);

// The tls route: uploads the body, then returns what the host sent, waiting up
// to `wait` for data and coalescing arrivals 100 ms apart; the reply carries
// the end-of-stream mark only when it carries no bytes after the stream ended.
RouteResult relay_tls(Session& session, std::chrono::milliseconds wait, std::string_view body);

}  // namespace qv::core
