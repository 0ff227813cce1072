#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace zx::sim {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the path to run and the child's first argument
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  // Each whole line the child writes to standard error (without the line break).
  std::function<void(std::string line)> onStderrLine;
  // Runs once on the watcher thread when the child has exited (before it is reaped).
  std::function<void(const struct ChildExit&)> onExit;
};

struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
  std::chrono::steady_clock::time_point at;  // when the exit was observed
};

// One child process with its standard error read through a pipe. The child
// runs in its own process group with default signal dispositions and an empty
// signal mask, so the sim's own signal handling does not leak into it and a
// terminal's Ctrl-C reaches only the sim; and it gets SIGKILL when the sim's
// process ends, even by a crash. Start() must be called on a thread that lives
// as long as the process (PR_SET_PDEATHSIG follows the forking thread).
//
// Owns the process: the destructor kills it (SIGKILL) if it still runs and
// joins the watcher and reader threads. Signal/Kill/Wait are thread-safe; a
// signal is never sent once the process has been observed to exit, so a
// recycled pid is never hit.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  Status Start(ChildOptions options);

  // False when the process has already exited.
  bool Signal(int signal);
  bool Kill();

  bool Exited() const;
  // Waits until the child has exited or the timeout passes; true when it has exited.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  std::optional<ChildExit> Exit() const;
  int pid() const { return pid_; }

  // Waits for the stderr reader to hand over the last line (after the exit).
  void DrainStderr();

 private:
  void Watch();
  void ReadStderr();

  int pid_ = -1;
  int stderrFd_ = -1;
  ChildOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool exited_ = false;
  ChildExit exit_;
  bool readerDone_ = false;
  std::thread watcher_;
  std::thread reader_;
};

}  // namespace zx::sim
