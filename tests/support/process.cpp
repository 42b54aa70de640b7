// Process helpers for tests that run real executables.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

// Runs programs with their output captured, either to the end in one call or in the background
// through ChildProcess. Both ways start the child with spawn_with_pipes and read it with
// drain_pipes, which takes over the pipe ends and closes them. ChildProcess reads on its own
// thread; the mutex guards the texts and pipes_closed, while reaped and exit_code are used without
// it and belong to the controlling thread. A pid is signalled only until it is reaped, since the
// system may then reuse the number.
extern char** environ;

namespace qv::test {
namespace {

// Starts from this process's environment; a change with a value sets the variable and one without
// removes it. With A=1 and B=2, setting A to 3 and removing B leaves just A=3.
std::vector<std::string> build_env(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The split is at the first equals sign, so "X=a=b" keeps "a=b" as its value.
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A child whose stdin is /dev/null and whose stdout and stderr are pipes read by the caller.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// On success the caller owns both read ends and must reap the pid; on failure pid is -1 and no
// pipe stays open.
Spawned spawn_with_pipes(const std::vector<std::string>& argv, const EnvChanges& env) {
  Spawned s;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children, which could otherwise hold a pipe open.
  // The dup2 copies made for this child do not carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return s;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return s;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp points into these strings, so they must live until the spawn call returns.
  auto env_strings = build_env(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // A bare program name is looked up on PATH, as a shell would.
  if (posix_spawnp(&s.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reader would never see the pipes end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(devnull);
  if (s.pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return s;
  }
  s.out_fd = out_pipe[0];
  s.err_fd = err_pipe[0];
  return s;
}

// Reads both pipes until both close, handing each chunk to `on_chunk(is_err, bytes)`; closes
// them. `deadline_passed` is asked before each wait: true ends the reading early.
template <class OnChunk, class DeadlinePassed>
void drain_pipes(int out_fd, int err_fd, int poll_ms, OnChunk on_chunk,
                 DeadlinePassed deadline_passed) {
  // Both pipes are polled together, because a child blocked on a full pipe would stall if only the
  // other were read. poll skips negative descriptors, so a finished pipe is set to -1.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    int wait_ms = poll_ms;
    // The callback may shorten wait_ms through its reference; otherwise poll_ms applies, where -1
    // waits without limit.
    if (deadline_passed(wait_ms)) break;
    if (poll(fds, 2, wait_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with bytes still buffered, so reading goes on until read returns zero
      // or fails.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      on_chunk(i == 1, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
}

}  // namespace

// The watch runs after every chunk from either pipe and gets all stderr so far. The child is not
// yet reaped at that point, so its pid is still valid for signalling.
ProcessResult run_process_watching(const std::vector<std::string>& argv, const EnvChanges& env,
                                   std::chrono::milliseconds timeout, const OutputWatch& watch) {
  ProcessResult r;
  Spawned child = spawn_with_pipes(argv, env);
  if (child.pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  drain_pipes(
      child.out_fd, child.err_fd, -1,
      [&](bool is_err, std::string_view bytes) {
        (is_err ? r.err : r.out).append(bytes);
        if (watch) watch(child.pid, r.err);
      },
      [&](int& wait_ms) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          r.timed_out = true;
          // Killing alone leaves a zombie; the waitpid below collects it, and signal then normally
          // shows SIGKILL beside timed_out.
          kill(child.pid, SIGKILL);
          return true;
        }
        wait_ms = static_cast<int>(left.count());
        return false;
      });
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env,
                          std::chrono::milliseconds timeout) {
  return run_process_watching(argv, env, timeout, {});
}

struct ChildProcess::Impl {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::string out, err;
  std::thread reader;
  bool reaped = false;
  bool pipes_closed = false;  // the reader has seen both pipes end
  int exit_code = -1;
};

// A failed spawn returns before the reader thread exists, which is why the destructor tests
// joinable.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env)
    : impl_(new Impl) {
  Spawned child = spawn_with_pipes(argv, env);
  if (child.pid < 0) return;
  pid_ = child.pid;
  // The pipes close when the child (and anything it passed them to) has ended, which the
  // destructor makes sure of.
  impl_->reader = std::thread([this, child] {
    drain_pipes(
        child.out_fd, child.err_fd, -1,
        [&](bool is_err, std::string_view bytes) {
          std::lock_guard lock(impl_->mutex);
          (is_err ? impl_->err : impl_->out).append(bytes);
          // Every chunk wakes the waiters, and they search the whole text: a needle split into
          // "rea" and "dy" is found once the second part arrives.
          impl_->cv.notify_all();
        },
        [](int&) { return false; });
    std::lock_guard lock(impl_->mutex);
    impl_->pipes_closed = true;
    impl_->cv.notify_all();
  });
}

// The child is killed first so that the pipes can end and the join can finish. Impl goes last
// because the reader uses it until then.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !impl_->reaped) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  delete impl_;
}

// Text that arrived before the call counts as well.
bool ChildProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return impl_->err.find(needle) != std::string::npos; });
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !impl_->reaped) kill(pid_, sig);
}

// Gives nullopt while the child runs or if it never started, and -1 if a signal ended it. Later
// calls return the stored code, since a child can be reaped only once.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (impl_->reaped) return impl_->exit_code;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG with short sleeps keeps the timeout in force; a plain waitpid would block until the
    // child ends.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      impl_->reaped = true;
      impl_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // What the child wrote last may still sit in the pipes: wait (briefly, in case a process
      // it started keeps them open) until the reader has it all, so that the output read after
      // this call is complete.
      std::unique_lock lock(impl_->mutex);
      impl_->cv.wait_for(lock, std::chrono::seconds(3), [&] { return impl_->pipes_closed; });
      return impl_->exit_code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string sidecar_exe() {
  // The path is a macro fixed at build time, so PATH plays no part in it.
  return QV_SIDECAR_EXE;
}

}  // namespace qv::test
