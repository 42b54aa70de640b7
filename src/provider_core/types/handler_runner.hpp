// The seam between a session's handler thread and the client that calls the local handler: the
// thread only needs "run the handler for this session" and the run's result.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qv::core {

class Session;

// A failed handler run. A client failure has a kind ("handler unreachable", "handler bad
// reply") and a detail; a failure the handler reported itself has no kind and its own text.
struct HandlerFailure {
  std::optional<std::string> kind;
  std::string detail;

  // The full text for the log: "kind: detail", or the handler's own text.
  std::string display() const { return kind ? *kind + ": " + detail : detail; }
  // What the session keeps: the kind, or "handler error" for the handler's own failure.
  std::string outcome_text() const { return kind ? *kind : std::string("handler error"); }
};

// The handler's output as compact JSON text; none when it gave no output (absent or null).
using HandlerOutput = std::optional<std::string>;

class HandlerRunner {
 public:
  virtual ~HandlerRunner() = default;
  // Runs the handler once for the session, blocking for the whole call.
  virtual std::expected<HandlerOutput, HandlerFailure> run_handler(
      const std::shared_ptr<Session>& session) = 0;
};

}  // namespace qv::core
