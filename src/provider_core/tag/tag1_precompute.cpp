// The precomputation queue: budget reservation, the computing threads, and the start at fetch.
#include "provider_core/tag/tag1_precompute.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "proto/tag/tag_sizes.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::core {

using proto::tag::OtPrecomputation;

// The scheduler's lock is a leaf: nothing else is locked while it is held, and no
// precomputation is destroyed under it.
struct Tag1Precomputer::Shared {
  std::mutex mu;
  std::deque<std::weak_ptr<OtPrecomputation>> queue;
  std::size_t running = 0;
  std::size_t held_bytes = 0;
};

namespace {

// Background work yields to request threads (nice 10 for this thread and its helpers).
constexpr int kBackgroundNice = 10;

// A share of the budget, given back when this goes: taken before the values are allocated, so
// a failure while building them (out of memory) gives it back too.
class Reservation {
 public:
  Reservation(std::shared_ptr<Tag1Precomputer::Shared> shared, std::size_t bytes)
      : shared_(std::move(shared)), bytes_(bytes) {}
  Reservation(Reservation&& o) noexcept
      : shared_(std::move(o.shared_)), bytes_(std::exchange(o.bytes_, 0)) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mu);
    shared_->held_bytes -= bytes_;
  }

 private:
  std::shared_ptr<Tag1Precomputer::Shared> shared_;
  std::size_t bytes_;
};

// A precomputation and its share of the budget, given back when the last reference goes.
struct Held {
  Held(Reservation budget, std::size_t n_ot, proto::tag::OtRandomSource random)
      : reservation(std::move(budget)), values(n_ot, std::move(random)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  Reservation reservation;  // first: released last, after the values are gone
  OtPrecomputation values;
};

// Body of "qv-tag1-pre": computes queued sessions in order until the queue is empty.
void compute_queue(const std::shared_ptr<Tag1Precomputer::Shared>& shared) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
  for (;;) {
    std::shared_ptr<OtPrecomputation> job;
    {
      std::lock_guard lock(shared->mu);
      while (!job && !shared->queue.empty()) {
        job = shared->queue.front().lock();
        shared->queue.pop_front();
      }
      if (!job) {
        --shared->running;
        return;
      }
    }
    try {
      job->compute(proto::tag::default_ot_workers(job->n_ot()));
    } catch (const std::exception& e) {
      job->cancel();  // whatever is not ready is drawn by tag1 itself
      log::server().warn("tag1 precomputation stopped: {}", log::outside(e.what()));
    }
  }
}

}  // namespace

Tag1Precomputer::Tag1Precomputer(PrecomputeLimits limits)
    : limits_(limits), shared_(std::make_shared<Shared>()) {}

Tag1Precomputer& Tag1Precomputer::process() {
  static auto* precomputer = new Tag1Precomputer();
  return *precomputer;
}

std::shared_ptr<OtPrecomputation> Tag1Precomputer::start(std::size_t n_ot,
                                                         proto::tag::OtRandomSource random) {
  if (n_ot == 0) return nullptr;
  const std::size_t bytes = OtPrecomputation::bytes_for(n_ot);
  {
    std::lock_guard lock(shared_->mu);
    if (bytes > limits_.budget_bytes - std::min(limits_.budget_bytes, shared_->held_bytes)) {
      return nullptr;
    }
    shared_->held_bytes += bytes;
  }
  Reservation reservation(shared_, bytes);
  auto held = std::make_shared<Held>(std::move(reservation), n_ot, std::move(random));
  std::shared_ptr<OtPrecomputation> values(held, &held->values);

  bool add_thread = false;
  {
    std::lock_guard lock(shared_->mu);
    std::erase_if(shared_->queue, [](const auto& queued) { return queued.expired(); });
    shared_->queue.push_back(values);
    if (shared_->running < limits_.max_running) {
      ++shared_->running;
      add_thread = true;
    }
  }
  if (add_thread) {
    auto thread = spawn_named("qv-tag1-pre", [shared = shared_] {
      try {
        compute_queue(shared);
      } catch (...) {
        // compute_queue catches per session; only its own bookkeeping is left to give back.
        std::lock_guard lock(shared->mu);
        --shared->running;
      }
    });
    if (thread) {
      thread->detach();  // it ends by itself when the queue is empty
    } else {
      // The queue is served by the threads that run; if none does, tag1 draws everything.
      log::server().warn("cannot start a tag1 precomputation thread: {}", thread.error().message());
      std::lock_guard lock(shared_->mu);
      --shared_->running;
    }
  }
  return values;
}

Tag1Precomputer::Figures Tag1Precomputer::figures() const {
  std::lock_guard lock(shared_->mu);
  Figures f;
  f.running = shared_->running;
  f.queued = static_cast<std::size_t>(
      std::ranges::count_if(shared_->queue, [](const auto& queued) { return !queued.expired(); }));
  f.held_bytes = shared_->held_bytes;
  return f;
}

proto::tag::OtOptions with_precomputed(const proto::tag::OtOptions& options,
                                       OtPrecomputation* values) {
  proto::tag::OtOptions out = options;
  if (!out.precomputed) out.precomputed = values;
  return out;
}

void spend_precomputed(SessionState& state, const std::shared_ptr<OtPrecomputation>& taken) {
  state.tag1_precomputed.reset();
  if (taken) taken->cancel();
}

std::size_t tag1_precompute_ots(const proto::FetchRecord& record) {
  if (record.secret_h1.empty()) return 0;
  std::size_t n_ot = proto::tag::tag_sizes(record.secret_h1.size()).n_ot;
  if (!record.secret_h2.empty()) {
    // h2's record B is the HPACK block in a 9-byte CONTINUATION frame.
    n_ot = std::max(n_ot, proto::tag::tag_sizes(9 + record.secret_h2.size()).n_ot);
  }
  return n_ot;
}

void start_tag1_precompute(Session& session, Tag1Precomputer& precomputer,
                           proto::tag::OtRandomSource random) {
  auto wanted = [&](const SessionState& st) {
    return !st.close_reason && st.fetch_record && st.tag.phase == TagPhase::None &&
           !st.tag1_precomputed;
  };
  std::size_t n_ot = 0;
  {
    std::lock_guard lock(session.state.mu);
    if (!wanted(session.state.data)) return;
    n_ot = tag1_precompute_ots(*session.state.data.fetch_record);
  }
  auto values = precomputer.start(n_ot, std::move(random));
  if (!values) return;
  {
    std::lock_guard lock(session.state.mu);
    if (wanted(session.state.data)) {
      session.state.data.tag1_precomputed = std::move(values);
      return;
    }
  }
  values->cancel();  // closed or tag1 came meanwhile; dropped (and wiped) here
}

}  // namespace qv::core
