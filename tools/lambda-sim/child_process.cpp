#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zx::sim {
namespace {

// posix_spawn attribute and file-action objects as RAII holders.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct SpawnFileActions {
  posix_spawn_file_actions_t fa;
  SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

// A child inherits ignored dispositions across exec; these are the signals whose
// handling the sim changes for itself.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGUSR2};

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill();
    if (watcher_.joinable()) watcher_.join();
  }
  if (reader_.joinable()) reader_.join();
  if (stderrFd_ >= 0) close(stderrFd_);
}

Status ChildProcess::Start(ChildOptions options) {
  options_ = std::move(options);
  if (options_.argv.empty()) return Error("no program to start");

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", std::strerror(errno)));

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  // The child's standard output goes to the sim's standard error; its standard
  // error into the pipe. Nothing else of the sim's descriptors is inherited.
  posix_spawn_file_actions_adddup2(&actions.fa, 2, 1);
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  SpawnAttr attr;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kDefaultedSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : options_.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, options_.argv[0].c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error(fmt::format("cannot start {}: {}", options_.argv[0], std::strerror(rc)));
  }
  {
    std::lock_guard lock(mutex_);
    pid_ = pid;
  }
  stderrFd_ = fds[0];
  watcher_ = std::thread([this] { Watch(); });
  reader_ = std::thread([this] { ReadStderr(); });
  return {};
}

void ChildProcess::Watch() {
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place, so its pid cannot be reused while
  // Signal() might still target it; the reap follows once exited_ is set.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  ChildExit exit;
  exit.at = std::chrono::steady_clock::now();
  if (info.si_code == CLD_EXITED) {
    exit.code = info.si_status;
  } else {
    exit.signal = info.si_status;
  }
  {
    std::lock_guard lock(mutex_);
    exited_ = true;
    exit_ = exit;
  }
  cv_.notify_all();
  if (options_.onExit) options_.onExit(exit);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::ReadStderr() {
  std::string pending;
  char buf[4096];
  bool quietAfterExit = false;
  for (;;) {
    pollfd p{stderrFd_, POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // A descendant of the child could keep the pipe open for ever; once the
      // child is gone and the pipe has been quiet for a while, stop reading.
      std::lock_guard lock(mutex_);
      if (exited_) {
        if (quietAfterExit) break;
        quietAfterExit = true;
      }
      continue;
    }
    ssize_t got = read(stderrFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    quietAfterExit = false;
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (options_.onStderrLine) options_.onStderrLine(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && options_.onStderrLine) options_.onStderrLine(pending);
  {
    std::lock_guard lock(mutex_);
    readerDone_ = true;
  }
  cv_.notify_all();
}

bool ChildProcess::Signal(int signal) {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || exited_) return false;
  return kill(pid_, signal) == 0;
}

bool ChildProcess::Kill() { return Signal(SIGKILL); }

bool ChildProcess::Exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

bool ChildProcess::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return exited_; });
}

std::optional<ChildExit> ChildProcess::Exit() const {
  std::lock_guard lock(mutex_);
  if (!exited_) return std::nullopt;
  return exit_;
}

void ChildProcess::DrainStderr() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return readerDone_ || pid_ <= 0; });
}

}  // namespace zx::sim
