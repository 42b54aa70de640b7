// Threads, descriptors and thread names of a process, from /proc.
#include "support/process_resources.hpp"

#include <dirent.h>

#include <algorithm>
#include <fstream>

#include "support/waiting.hpp"

namespace qv::test {
namespace {

// Counts and names a process's threads and open descriptors by listing its task and fd directories
// under /proc, where pid 0 stands for the calling process. The two assertions poll these readings
// through wait_until and, once time runs out, take a new reading to word the failure.
std::string proc_dir(pid_t pid) {
  return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

// Skipping names that start with a dot drops the "." and ".." entries. A directory that cannot be
// opened gives -1, which keeps it apart from an empty one.
int count_entries(const std::string& dir_path) {
  int n = 0;
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

std::string names_text(pid_t pid) {
  std::string text;
  for (const auto& n : thread_names(pid)) text += n + " ";
  return text;
}

}  // namespace

Resources current_resources(pid_t pid) {
  // A thread count of -1 turns into the largest size_t here, so settles_to does not mistake a
  // vanished process for one back at its baseline.
  return Resources{static_cast<std::size_t>(count_threads(pid)), count_fds(pid)};
}

// For pid 0 the descriptor that opendir holds during the listing is counted too: with only 0, 1
// and 2 open the result is 4. Baseline and later readings both include it, so they stay
// comparable.
int count_fds(pid_t pid) {
  return count_entries(proc_dir(pid) + "/fd");
}

int count_threads(pid_t pid) {
  return count_entries(proc_dir(pid) + "/task");
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = proc_dir(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string name;
    // A thread may end between the listing and this read; it then yields no line and is left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

::testing::AssertionResult settles_to(const Resources& base, std::chrono::milliseconds timeout,
                                      pid_t pid) {
  if (wait_until(
          [&] {
            auto now = current_resources(pid);
            return now.threads <= base.threads && now.fds <= base.fds;
          },
          timeout)) {
    return ::testing::AssertionSuccess();
  }
  auto now = current_resources(pid);
  return ::testing::AssertionFailure()
         << "threads " << now.threads << " (baseline " << base.threads << "): " << names_text(pid)
         << "; descriptors " << now.fds << " (baseline " << base.fds << ")";
}

::testing::AssertionResult has_thread(const std::string& name, pid_t pid,
                                      std::chrono::milliseconds timeout) {
  auto running = [&] {
    auto names = thread_names(pid);
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (wait_until(running, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no thread " << name << " among: " << names_text(pid);
}

}  // namespace qv::test
