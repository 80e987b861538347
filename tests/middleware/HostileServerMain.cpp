// A middleware server for tests that attack it from outside and read its memory use: the ECHO
// service behind the account "_resources_" / "946", statistics on, one transport on
// 127.0.0.1 with the request size of a file service of 8192-byte blocks.
//
//   hostile_server [--format ZIPPED|STANDARD] [--files N] [--free-failures N] [--block-size N]
//                  [--idle-ms N]
//
// --files N sets the soft and hard open-file limits to N first (a container's limit);
// --free-failures N lets each address fail to log in N times before its answers wait;
// --block-size N takes the request size of a file service of N-byte blocks instead. Prints
// "PORT <n>" once serving and a "LOG <text>" line for every log line; ends when its standard
// input ends. --idle-ms N: how long a connection must have sent no frame to give its place to a
// newcomer at the connection cap.
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "TestServices.h"
#include "kbmMWStatistics.h"
#include "kbmMWTCPIPIndyServerTransport.h"

namespace {

std::mutex outputLock;

void Print(const std::string& line) {
  std::lock_guard lock(outputLock);
  std::cout << line << std::endl;
}

void LimitOpenFiles(int files) {
  const rlimit limit{static_cast<rlim_t>(files), static_cast<rlim_t>(files)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string format = "ZIPPED";
  int freeFailures = -1;
  int blockSize = 8192;
  int idleMs = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--format")
      format = argv[i + 1];
    else if (option == "--files")
      LimitOpenFiles(std::stoi(argv[i + 1]));
    else if (option == "--free-failures")
      freeFailures = std::stoi(argv[i + 1]);
    else if (option == "--block-size")
      blockSize = std::stoi(argv[i + 1]);
    else if (option == "--idle-ms")
      idleMs = std::stoi(argv[i + 1]);
  }
  const TkbmMWLogEvent log = [](const std::string& text) { Print("LOG " + text); };
  TkbmMWServer server(nullptr);
  TkbmMWWinPerfMonStats statistics(nullptr);
  TkbmMWTCPIPIndyServerTransport transport(nullptr);
  server.GarbageCollection = false;
  server.ShutdownWait = 5;
  server.RegisterServiceByName<TEchoService>("ECHO", false);
  server.SetStatistics(&statistics);
  server.OnAuthenticate = [](TObject*, const std::string&, const TkbmMWClientIdentity& who,
                             bool& authenticated) {
    authenticated = who.Username == "_resources_" && who.Password == "946";
  };
  server.OnLog = log;
  if (freeFailures >= 0)
    server.LoginGuard().FreeFailures = freeFailures;
  transport.SetName("Main");
  transport.Bindings[0].IP = "127.0.0.1";
  transport.StreamFormat = format;
  transport.VerifyTransfer = true;
  transport.MaxRequestSize = kbmMWRequestSizeForBlock(blockSize);
  transport.OnLog = log;
  if (idleMs >= 0)
    transport.IdleTime = std::chrono::milliseconds(idleMs);
  transport.SetServer(&server);
  server.SetActive(true);
  Print("PORT " + std::to_string(transport.BoundPort(0)));
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server.SetActive(false);
  server.SetStatistics(nullptr);
  return 0;
}
