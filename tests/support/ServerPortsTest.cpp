// Ports for servers that tests start: drawn outside the ephemeral range, and a start that finds
// its port held by another process is seen at once and made again on new ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <stdexcept>
#include <vector>

#include "ServerPorts.h"
#include "TestProcess.h"

using namespace std::chrono_literals;

namespace {

// A TCP socket of the test bound to 127.0.0.1 at the port; closed when the object goes away.
class LoopbackSocket {
 public:
  // No SO_REUSEADDR is set, so the bind fails when any socket already uses the port.
  explicit LoopbackSocket(int port) : FFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = testsupport::LoopbackAddress(port);
    if (FFd < 0 || bind(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind port " + std::to_string(port));
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { close(FFd); }

  // On failure, ASSERT_EQ returns from this helper alone, and the test goes on.
  void Listen() { ASSERT_EQ(listen(FFd, 4), 0); }
  void Connect(int port) {
    const sockaddr_in address = testsupport::LoopbackAddress(port);
    ASSERT_EQ(connect(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }

 private:
  int FFd;
};

TEST(ServerPortTest, PortsLieOutsideTheEphemeralRangeAndAreFree) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  int last = 0;
  ASSERT_TRUE(range >> first >> last);
  for (int i = 0; i < 50; ++i) {
    const int port = testsupport::ServerPort();
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 65535);
    EXPECT_TRUE(port < first || port > last) << port << " is in " << first << "-" << last;
    // Nothing listens on a freshly drawn port, and a bind of it succeeds. The temporary socket
    // closes again at once, so the port stays free for the next draw.
    EXPECT_FALSE(testsupport::AcceptsOnLoopback(port));
    EXPECT_NO_THROW(LoopbackSocket{port});
  }
}

TEST(AwaitListeningTest, AServerListeningOnItsPortsIsSeen) {
  const int main = testsupport::ServerPort();
  const int second = testsupport::ServerPort();
  LoopbackSocket a(main);
  LoopbackSocket b(second);
  a.Listen();
  b.Listen();
  // getpid() works because the test's own listening sockets are found among its own descriptors by
  // inode. The running check never turns false, so only the default 60 s limit bounds the wait.
  EXPECT_TRUE(testsupport::AwaitListening(getpid(), {main, second}, [] { return true; }));
}

// What may hold the port of a server that has not bound it yet.
enum class Holder { Listener, ConnectionsLocalEnd };

class PortHeldByAnotherProcessTest : public ::testing::TestWithParam<Holder> {};

TEST_P(PortHeldByAnotherProcessTest, IsSeenBeforeTheDeadline) {
  const int port = testsupport::ServerPort();
  const int peerPort = testsupport::ServerPort();
  // The peer listens so that holder's connect succeeds and leaves holder as the local end of a
  // connection on port.
  LoopbackSocket peer(peerPort);
  peer.Listen();
  LoopbackSocket holder(port);
  if (GetParam() == Holder::Listener)
    holder.Listen();
  else
    holder.Connect(peerPort);
  // The holder belongs to the test process, not to the child, so it counts as another process's
  // socket for the child's pid.
  testsupport::ChildProcess server({"/bin/sleep", "600"});  // a server that has not bound yet
  // Not seen, the wait would run to its end and return false.
  EXPECT_THROW(testsupport::AwaitListening(server, {port}, 600s), testsupport::PortTaken);
}

INSTANTIATE_TEST_SUITE_P(Holders, PortHeldByAnotherProcessTest,
                         ::testing::Values(Holder::Listener, Holder::ConnectionsLocalEnd));

TEST(AwaitListeningTest, AServerThatEndsIsNotListening) {
  testsupport::ChildProcess server({"/bin/true"});
  // /bin/true exits at once, so running() turns false and the wait returns false long before its
  // 60 s default.
  EXPECT_FALSE(testsupport::AwaitListening(server, {testsupport::ServerPort()}));
}

TEST(StartOnServerPortsTest, TakenPortsAreDrawnAgainUntilAStartSucceeds) {
  std::vector<std::vector<int>> tries;
  const std::vector<int> ports = testsupport::StartOnServerPorts(2, [&](const std::vector<int>& p) {
    tries.push_back(p);
    // The first two calls report taken ports and the third returns, so the start succeeds on its
    // third set of ports.
    if (tries.size() < 3)
      throw testsupport::PortTaken("taken");
  });
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(ports, tries.back());
  std::set<int> all;
  for (const std::vector<int>& p : tries) {
    ASSERT_EQ(p.size(), 2u);
    EXPECT_NE(p[0], p[1]);
    all.insert(p.begin(), p.end());
  }
  // Three tries of two ports each give more than two distinct ports unless every draw repeated the
  // first pair.
  EXPECT_GT(all.size(), 2u) << "every start gets new ports";
}

TEST(StartOnServerPortsTest, GivesUpAfterAFewStartsAndOtherFailuresEndAtOnce) {
  int calls = 0;
  EXPECT_THROW(testsupport::StartOnServerPorts(1,
                                               [&](const std::vector<int>&) {
                                                 ++calls;
                                                 throw testsupport::PortTaken("taken");
                                               }),
               testsupport::PortTaken);
  // Five is the number of starts StartOnServerPorts makes before it passes the last PortTaken on.
  EXPECT_EQ(calls, 5);
  calls = 0;
  EXPECT_THROW(testsupport::StartOnServerPorts(1,
                                               [&](const std::vector<int>&) {
                                                 ++calls;
                                                 throw std::runtime_error("broken");
                                               }),
               std::runtime_error);
  // Only PortTaken is caught and retried, so any other exception leaves after the first call.
  EXPECT_EQ(calls, 1);
}

}  // namespace
