#include "ServerPorts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "TestProcess.h"

namespace testsupport {

namespace {

// Ports below stay for the services a machine runs and the defaults of this system.
constexpr int kLowestServerPort = 10000;
constexpr int kHighestPort = 65535;
constexpr int kStartAttempts = 5;
constexpr int kTcpTimeWait = 0x06;
constexpr int kTcpListen = 0x0A;

struct PortSpan {
  int First;
  int Last;
  int Size() const { return Last >= First ? Last - First + 1 : 0; }
};

// The ephemeral range of the network namespace of the calling thread.
PortSpan EphemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  PortSpan range{0, 0};
  if (!(in >> range.First >> range.Last))
    throw std::runtime_error("cannot read /proc/sys/net/ipv4/ip_local_port_range");
  return range;
}

// Whether a socket can bind the port on 127.0.0.1 now (without SO_REUSEADDR, so that a port in
// use in any way, waiting connections included, counts as taken).
bool BindsOnLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const sockaddr_in address = LoopbackAddress(port);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// One socket of the kernel's TCP tables.
struct SocketEntry {
  int LocalPort = 0;
  int State = 0;
  unsigned long Inode = 0;
};

// The TCP sockets (IPv4 and IPv6) of the calling thread's network namespace.
std::vector<SocketEntry> TcpSockets() {
  std::vector<SocketEntry> sockets;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos)
        continue;
      sockets.push_back(
          {std::stoi(local.substr(colon + 1), nullptr, 16), std::stoi(state, nullptr, 16), inode});
    }
  }
  return sockets;
}

// The inodes of the sockets the process has open.
std::set<unsigned long> SocketInodesOf(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr)
    return inodes;
  while (const dirent* entry = readdir(dir)) {
    char target[64] = {};
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    unsigned long inode = 0;
    if (length > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
      inodes.insert(inode);
  }
  closedir(dir);
  return inodes;
}

// Where the ports stand for a server of process pid.
struct PortsLook {
  bool AllListening = true;
  int TakenPort = 0;  // a port another process holds, 0 when none
  int TakenState = 0;
};

PortsLook LookAtPorts(pid_t pid, const std::vector<int>& ports) {
  // The table first: a socket of the process found there already has its descriptor when the
  // process's descriptors are read.
  const std::vector<SocketEntry> sockets = TcpSockets();
  const std::set<unsigned long> own = SocketInodesOf(pid);
  PortsLook look;
  for (const int port : ports) {
    bool listening = false;
    const SocketEntry* other = nullptr;
    for (const SocketEntry& socket : sockets) {
      if (socket.LocalPort != port)
        continue;
      if (own.count(socket.Inode) != 0)
        listening = listening || socket.State == kTcpListen;
      // A socket without inode belongs to no process any more (a closed connection's remains, a
      // connection not yet accepted); a server binds over those.
      else if (socket.Inode != 0 && socket.State != kTcpTimeWait)
        other = &socket;
    }
    // Once the process listens, the port's other sockets are its accepted connections' remains.
    if (!listening && other != nullptr && look.TakenPort == 0) {
      look.TakenPort = port;
      look.TakenState = other->State;
    }
    look.AllListening = look.AllListening && listening;
  }
  return look;
}

void ThrowTaken(const PortsLook& look) {
  throw PortTaken(
      "another process holds port " + std::to_string(look.TakenPort) +
      (look.TakenState == kTcpListen ? " (it listens there)" : " (a connection's local end)"));
}

}  // namespace

int ServerPort() {
  const PortSpan ephemeral = EphemeralRange();
  const PortSpan below{kLowestServerPort, std::min(ephemeral.First - 1, kHighestPort)};
  const PortSpan above{std::max(ephemeral.Last + 1, kLowestServerPort), kHighestPort};
  const int choices = below.Size() + above.Size();
  if (choices == 0)
    throw std::runtime_error("no port outside the ephemeral range " +
                             std::to_string(ephemeral.First) + "-" +
                             std::to_string(ephemeral.Last));
  std::random_device random;
  std::uniform_int_distribution<int> draw(0, choices - 1);
  for (int i = 0; i < 100; ++i) {
    const int n = draw(random);
    const int port = n < below.Size() ? below.First + n : above.First + (n - below.Size());
    if (BindsOnLoopback(port))
      return port;
  }
  throw std::runtime_error("no free port outside the ephemeral range");
}

std::vector<int> StartOnServerPorts(int count,
                                    const std::function<void(const std::vector<int>&)>& start) {
  for (int attempt = 1;; ++attempt) {
    std::vector<int> ports;
    while (static_cast<int>(ports.size()) < count) {
      const int port = ServerPort();
      if (std::find(ports.begin(), ports.end(), port) == ports.end())
        ports.push_back(port);
    }
    try {
      start(ports);
      return ports;
    } catch (const PortTaken& taken) {
      if (attempt == kStartAttempts)
        throw PortTaken(std::string(taken.what()) + "; " + std::to_string(kStartAttempts) +
                        " starts, each on new ports, found theirs taken");
    }
  }
}

void ThrowIfTaken(pid_t pid, const std::vector<int>& ports) {
  const PortsLook look = LookAtPorts(pid, ports);
  if (look.TakenPort != 0)
    ThrowTaken(look);
}

bool AwaitListening(pid_t pid, const std::vector<int>& ports, const std::function<bool()>& running,
                    std::chrono::milliseconds limit) {
  bool listening = false;
  PollUntil(
      [&] {
        const PortsLook look = LookAtPorts(pid, ports);
        listening = look.AllListening;
        if (!listening && look.TakenPort != 0)
          ThrowTaken(look);
        return listening || !running();
      },
      limit);
  return listening;
}

bool AwaitListening(ChildProcess& process, const std::vector<int>& ports,
                    std::chrono::milliseconds limit) {
  return AwaitListening(
      process.Pid(), ports, [&process] { return process.Running(); }, limit);
}

}  // namespace testsupport
