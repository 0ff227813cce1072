// lambda-sim: plays the Lambda service for one extension process.
//
//   lambda-sim --scenario <file.json> [--json-out <file>] [--quiet] [--listener-port <port>|free]
//              [--private-network]
//              -- <extension> [args...]

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"
#include "simulation.h"

namespace {

void Usage() {
  std::fputs(
      "usage: lambda-sim --scenario <file.json> [--json-out <file>] [--quiet] [--listener-port <port>|free]\n"
      "                  [--private-network]\n"
      "                  -- <extension path> [args...]\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  zx::sim::SimOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if ((a == "--scenario" || a == "--json-out") && i + 1 < argc) {
      (a == "--scenario" ? options.scenarioPath : options.jsonOut) = argv[++i];
    } else if (a == "--listener-port" && i + 1 < argc) {
      std::string v = argv[++i];
      int port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (v != "free" && (ec != std::errc() || end != v.data() + v.size() || port < 1 || port > 65535)) {
        std::fprintf(stderr, "lambda-sim: --listener-port takes a port or \"free\", not \"%s\"\n", v.c_str());
        return 2;
      }
      options.listenerPort = v == "free" ? 0 : port;
    } else if (a == "--private-network") {
      options.privateNetwork = true;
    } else if (a == "--quiet") {
      options.quiet = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "lambda-sim: unexpected argument \"%s\"\n", a.c_str());
      Usage();
      return 2;
    }
  }
  for (; i < argc; ++i) options.command.emplace_back(argv[i]);
  if (options.scenarioPath.empty() || options.command.empty()) {
    Usage();
    return 2;
  }

  auto scenario = zx::sim::LoadScenario(options.scenarioPath);
  if (!scenario) {
    std::fprintf(stderr, "lambda-sim: %s\n", scenario.error().message().c_str());
    return 1;
  }

  // Writes to a peer that went away must not end the sim. SIGINT and SIGTERM
  // are taken by one thread (below); every thread inherits the mask from here.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);  // wakes the signal thread at the end
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  zx::sim::Simulation sim(std::move(*scenario), options);
  std::atomic<bool> done{false};
  std::thread signals([&] {
    while (!done.load()) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) break;
      if (sig == SIGINT || sig == SIGTERM) {
        std::fprintf(stderr, "lambda-sim: %s, stopping\n", strsignal(sig));
        sim.Interrupt();
      }
    }
  });
  int status = sim.Run();
  done.store(true);
  pthread_kill(signals.native_handle(), SIGUSR2);
  signals.join();
  return status;
}
