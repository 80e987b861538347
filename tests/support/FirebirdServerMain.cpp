// The Firebird server of a test run (scripts/test.d/pre/firebird.sh): a private server on a
// loopback port of its own. Writes the variables the tests read (TARNWELL_FB_*) as shell
// assignments to the file given, readable by its owner only, once the server listens; keeps the
// server until SIGTERM or SIGINT, then ends it and removes its folder.
//   tw_firebird_server VARIABLES_FILE
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "FirebirdTestSupport.h"

namespace {

volatile std::sig_atomic_t gStopRequested = 0;  // set by the signal handler only

void RequestStop(int) {
  gStopRequested = 1;
}

void WriteVariables(const std::string& path, const testsupport::ServerEndpoint& server) {
  // Written aside and renamed: the stage reads the file as soon as it is there.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    chmod(partial.c_str(), 0600);
    out << "export TARNWELL_FB_HOST='" << server.Host << "'\n"
        << "export TARNWELL_FB_PORT='" << server.Port << "'\n"
        << "export TARNWELL_FB_USER='" << server.User << "'\n"
        << "export TARNWELL_FB_PASSWORD='" << server.Password << "'\n"
        << "export TARNWELL_FB_DATA='" << server.DataDir << "'\n";
    if (!out.flush())
      throw std::runtime_error("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tw_firebird_server VARIABLES_FILE\n";
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  try {
    testsupport::PrivateFirebirdServer server;
    server.Start();
    WriteVariables(argv[1], server.Endpoint());
    std::cout << "server on " << server.Endpoint().Host << ":" << server.Endpoint().Port
              << std::endl;
    // The signals wait blocked between the check and the wait, so that none is missed.
    sigset_t stopSignals, waiting;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    while (gStopRequested == 0)
      sigsuspend(&waiting);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
