// Drawing tag1's notary-independent values ahead: once a session's secret block is known (at
// fetch), its b_i and b_i·G are computed in the background so that tag1 only does the part
// that needs the notary's point. tag1 takes what is ready and draws the rest itself; without
// precomputed values it runs as it always has.
//
// Bounds: at most `max_running` sessions compute at once (the others wait in a queue, in
// order), each spread over the cores as tag1 is, on threads "qv-tag1-pre" that run at a lower
// priority than request threads. The values of all sessions together hold at most
// `budget_bytes`: one OT takes 288 bytes (a 32-byte scalar and a 256-byte libdecaf point), so
// the largest record (16,512 OTs) holds 4.5 MiB and the default 32 MiB lets 7 such sessions
// (or about 110 with a ~100-byte secret, 1,024 OTs) hold values at once. A session over the
// budget gets none and its tag1 runs as without.
#pragma once

#include <cstddef>
#include <memory>

#include "proto/tag/ot_precompute.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "provider_core/session/session.hpp"

namespace qv::core {

struct PrecomputeLimits {
  std::size_t max_running = 2;
  std::size_t budget_bytes = std::size_t{32} << 20;
};

class Tag1Precomputer {
 public:
  explicit Tag1Precomputer(PrecomputeLimits limits = {});
  // The process's precomputer. Never destroyed: its threads may outlive static destruction.
  static Tag1Precomputer& process();

  // Reserves room for n_ot OTs and queues their computation; null when the budget is spent.
  // Never blocks on the computation. The result is the only strong reference: dropping it
  // (after cancel()) ends the computation at its next OT and wipes the values.
  std::shared_ptr<proto::tag::OtPrecomputation> start(std::size_t n_ot,
                                                      proto::tag::OtRandomSource random = {});

  struct Figures {
    std::size_t running = 0;     // threads computing a queue's sessions (one per session)
    std::size_t queued = 0;      // sessions waiting for their turn
    std::size_t held_bytes = 0;  // storage held by every live precomputation
  };
  Figures figures() const;

  struct Shared;  // the queue and counters, shared with the computing threads

 private:
  const PrecomputeLimits limits_;
  std::shared_ptr<Shared> shared_;
};

// Starts the precomputation of a session whose fetch has just been recorded, for the larger of
// its h1 and h2 records (the notary chooses at tag1). Does nothing when the session is closed,
// has no secret block, is past tag1, already has one, or the budget is spent.
void start_tag1_precompute(Session& session,
                           Tag1Precomputer& precomputer = Tag1Precomputer::process(),
                           proto::tag::OtRandomSource random = {});

// tag1's options with the session's precomputed values (taken under the state lock when tag1
// starts), unless the caller gave its own.
proto::tag::OtOptions with_precomputed(const proto::tag::OtOptions& options,
                                       proto::tag::OtPrecomputation* values);

// After a successful tag1 (state lock held): the session's values are spent. The reference tag1
// took wipes what is left when it goes, after the lock is let go.
void spend_precomputed(SessionState& state,
                       const std::shared_ptr<proto::tag::OtPrecomputation>& taken);

// OT count the precomputation of this fetch record covers (0: no secret block).
std::size_t tag1_precompute_ots(const proto::FetchRecord& record);

}  // namespace qv::core
