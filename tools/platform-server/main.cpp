// platform-server: a local platform for tallyctl upload (token endpoint and
// resumable upload API) with faults on demand.
//
//   platform-server [--host 127.0.0.1] [--port 0] [--port-file FILE] [--store DIR]
//                   [--refresh-token T] [--access-token T] [--session-uid ID] [--verbose]
//                   [--fail N] [--fail-status CODE] [--fail-method POST|PATCH]
//                   [--post-offset-zero] [--short-patches N] [--short-by BYTES] [--stall]
//                   [--no-location] [--no-session-uid] [--token-status CODE]
//
// Prints "listening on http://HOST:PORT" once it accepts connections, writes the
// port to --port-file when given, and stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform_server.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "platform-server: %s\n", problem.c_str());
  std::exit(2);
}

long long number(const std::string& flag, const char* value) {
  char* end = nullptr;
  long long v = std::strtoll(value, &end, 10);
  if (!*value || *end) usage("flag " + flag + " needs a number, got \"" + value + "\"");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  tally::platform::Config config;
  std::string host = "127.0.0.1";
  std::string portFile;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("flag " + flag + " needs a value");
      return argv[++i];
    };
    auto& f = config.faults;
    if (flag == "--host") host = value();
    else if (flag == "--port") port = static_cast<int>(number(flag, value()));
    else if (flag == "--port-file") portFile = value();
    else if (flag == "--store") config.storeDir = value();
    else if (flag == "--refresh-token") config.refreshToken = value();
    else if (flag == "--access-token") config.accessToken = value();
    else if (flag == "--session-uid") config.sessionUid = value();
    else if (flag == "--verbose") config.verbose = true;
    else if (flag == "--fail") f.failUploads = static_cast<int>(number(flag, value()));
    else if (flag == "--fail-status") f.failStatus = static_cast<int>(number(flag, value()));
    else if (flag == "--fail-method") f.failMethod = value();
    else if (flag == "--post-offset-zero") f.postOffsetZero = true;
    else if (flag == "--short-patches") f.shortPatches = static_cast<int>(number(flag, value()));
    else if (flag == "--short-by") f.shortBy = number(flag, value());
    else if (flag == "--stall") f.stall = true;
    else if (flag == "--no-location") f.noLocation = true;
    else if (flag == "--no-session-uid") f.noSessionUid = true;
    else if (flag == "--token-status") f.tokenStatus = static_cast<int>(number(flag, value()));
    else usage("unknown flag " + flag);
  }

  // Signals are taken by sigwait below, never by a handler on a server thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  tally::platform::Server server(config);
  if (server.Start(host, port) < 0) {
    std::fprintf(stderr, "platform-server: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  if (!portFile.empty()) {
    // Written whole under another name first, so a reader never sees half a port.
    std::string tmp = portFile + ".tmp";
    {
      std::ofstream out(tmp);
      out << server.Port() << "\n";
    }
    std::rename(tmp.c_str(), portFile.c_str());
  }
  std::printf("listening on %s\n", server.BaseUrl().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}
