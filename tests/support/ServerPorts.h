// Loopback ports for servers that tests start (library tw_testprocess).
//
// A port found by binding port 0 comes from the kernel's ephemeral range, the range every
// outgoing connection takes its local port from: between the test's probe and the server's bind,
// another test's connection can take it, and the server cannot bind. ServerPort() draws from
// outside that range instead. Two tests may still draw the same port, so a server is started
// through StartOnServerPorts, which draws new ports when another process holds one:
//
//   std::unique_ptr<testsupport::ChildProcess> server;
//   const std::vector<int> ports =
//       testsupport::StartOnServerPorts(2, [&](const std::vector<int>& p) {
//         folder.WriteFile("Tarnwell.ini", SettingsWithPorts(p[0], p[1]));
//         server = std::make_unique<testsupport::ChildProcess>(
//             std::vector<std::string>{folder.Program()});
//         if (!testsupport::AwaitListening(*server, p))  // throws PortTaken
//           throw std::runtime_error("the server does not listen");
//       });
//
// A server inside the test process passes getpid() to AwaitListening, or calls ThrowIfTaken when
// its own start failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

namespace testsupport {

class ChildProcess;

// A TCP port for a server on 127.0.0.1: drawn at random from 10000-65535 outside the kernel's
// ephemeral range (/proc/sys/net/ipv4/ip_local_port_range), and free when drawn. Throws when
// none can be had.
int ServerPort();

// Thrown when another process holds a port the server was to listen on.
class PortTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls start with count distinct ports from ServerPort(). When start throws PortTaken, draws new
// ports and calls it again, at most 5 times in all; then the last PortTaken goes on. Returns the
// ports of the start that succeeded. start must end what it started before it throws.
std::vector<int> StartOnServerPorts(int count,
                                    const std::function<void(const std::vector<int>&)>& start);

// Throws PortTaken when a socket of a process other than pid holds one of the ports on loopback
// (listening, or the local end of a connection), so that a server of pid cannot bind it.
void ThrowIfTaken(pid_t pid, const std::vector<int>& ports);

// Waits until process pid listens on every one of the ports. Throws PortTaken as soon as another
// process holds one of them; false when running() turns false or the limit passes first.
bool AwaitListening(pid_t pid, const std::vector<int>& ports, const std::function<bool()>& running,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
bool AwaitListening(ChildProcess& process, const std::vector<int>& ports,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace testsupport
