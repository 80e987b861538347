// Private Firebird servers start while a storm of loopback connections keeps nearly every port of
// the ephemeral range busy, as on a machine busy with other tests. The test runs in a network
// namespace of its own: there the range can be narrow, and the storm touches no other program.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "FirebirdTestSupport.h"
#include "LoopbackStorm.h"
#include "TestProcess.h"

namespace {

constexpr int kRangeFirst = 40000;
constexpr int kRangeLast = 40999;

// Moves the calling thread, and the threads and processes it starts from then on, into a network
// namespace of its own with loopback up and the ephemeral range given. False when this process
// may not create one (it takes root).
bool EnterOwnNetworkNamespace(int first, int last) {
  if (unshare(CLONE_NEWNET) != 0)
    return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0)
    close(fd);
  if (!up)
    throw std::runtime_error("cannot bring loopback up in the new network namespace");
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range << first << " " << last << std::flush))
    throw std::runtime_error("cannot set the ephemeral range of the new network namespace");
  return true;
}

TEST(ServerStartStormTest, EveryStartSucceedsWhileConnectionsHoldTheEphemeralPortsBusy) {
  if (!EnterOwnNetworkNamespace(kRangeFirst, kRangeLast))
    GTEST_SKIP() << "needs the right to create a network namespace (root)";
  // All but a few ports of the range held, and thousands of them handed over a second: a port
  // of the range that is free now is taken within milliseconds.
  constexpr int kHeld = kRangeLast - kRangeFirst + 1 - 12;
  testsupport::LoopbackStorm storm({.Held = kHeld, .PerSecond = 4000, .Threads = 4});
  ASSERT_TRUE(testsupport::PollUntil([&] { return storm.Open() >= kHeld; }))
      << storm.Open() << " connections open, " << storm.Failed() << " failed";

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    testsupport::PrivateFirebirdServer server;
    const long openedBefore = storm.Opened();
    ASSERT_NO_THROW(server.Start());
    EXPECT_TRUE(testsupport::AcceptsOnLoopback(server.Endpoint().Port));
    EXPECT_GT(storm.Opened(), openedBefore) << "the storm did not go on during the start";
  }
}

}  // namespace
