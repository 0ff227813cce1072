#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zx::sim {
namespace {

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

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", std::strerror(errno)));
  // Reports a failed exec back: closed unread (close-on-exec) when exec works.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return Error(fmt::format("pipe: {}", std::strerror(errno)));
  }

  // Everything the child touches is prepared before fork: between fork and
  // exec it makes only async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : options_.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* file = options_.argv[0].c_str();
  const bool search = options_.argv[0].find('/') == std::string::npos;
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], status[0], status[1]}) close(fd);
    return Error(fmt::format("fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    // Its own process group, so a terminal's Ctrl-C reaches only the sim; and
    // SIGKILL when the sim dies, however it dies.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : kDefaultedSignals) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Standard output goes to the sim's standard error, standard error into the pipe.
    dup2(2, 1);
    dup2(out[1], 2);
    // Nothing else of the sim's descriptors is inherited: all close on exec,
    // the status pipe included.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != status[1]) close(fd);
      }
    }
    if (search) {
      execvpe(file, argv.data(), envp.data());
    } else {
      execve(file, argv.data(), envp.data());
    }
    int err = errno;
    (void)!write(status[1], &err, sizeof err);
    _exit(127);
  }

  close(out[1]);
  close(status[1]);
  int err = 0;
  ssize_t n = 0;
  while ((n = read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    close(out[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error(fmt::format("cannot start {}: {}", options_.argv[0], std::strerror(err)));
  }
  {
    std::lock_guard lock(mutex_);
    pid_ = pid;
  }
  stderrFd_ = out[0];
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
