// The private Firebird server of a test: where it listens, and what a start that fails says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FirebirdTestSupport.h"
#include "ServerPorts.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

bool Accepts(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return connected;
}

// The server's folder: the parent of its data folder.
fs::path ServerFolder(const testsupport::PrivateFirebirdServer& server) {
  return fs::path(server.Endpoint().DataDir).parent_path();
}

TEST(PrivateFirebirdServerTest, ListensOnTheLoopbackAddressAlone) {
  testsupport::PrivateFirebirdServer server;
  server.Start();
  EXPECT_TRUE(Accepts("127.0.0.1", server.Endpoint().Port));
  // Another address of the loopback network reaches a server listening on all addresses.
  EXPECT_FALSE(Accepts("127.0.0.2", server.Endpoint().Port));
}

TEST(PrivateFirebirdServerTest, ARestartOnAPortAnotherProcessHoldsFailsAtOnceNamingThePort) {
  testsupport::PrivateFirebirdServer server;
  server.Start();
  const int port = server.Endpoint().Port;
  server.Kill();
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  const sockaddr_in address = testsupport::LoopbackAddress(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  try {
    server.Start();
    ADD_FAILURE() << "the start succeeded";
  } catch (const testsupport::PortTaken& taken) {
    EXPECT_NE(std::string(taken.what()).find(std::to_string(port)), std::string::npos)
        << taken.what();
  }
  EXPECT_FALSE(server.Running());
  close(holder);
}

TEST(PrivateFirebirdServerTest, AStartThatEndsPutsTheServersLastWordsIntoTheMessage) {
  testsupport::PrivateFirebirdServer server;
  server.Start();
  server.Kill();
  // A bind address that no interface of the machine has (a documentation address): the
  // server's bind fails before it listens or sends anything, and it ends saying why.
  const fs::path conf = ServerFolder(server) / "firebird.conf";
  std::ifstream in(conf);
  std::string text;
  for (std::string line; std::getline(in, line);)
    text +=
        (line.rfind("RemoteBindAddress", 0) == 0 ? "RemoteBindAddress = 192.0.2.1" : line) + "\n";
  in.close();
  std::ofstream(conf, std::ios::trunc) << text;
  try {
    server.Start();
    ADD_FAILURE() << "the start succeeded";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("ended at its start"), std::string::npos) << message;
    EXPECT_NE(message.find("Cannot assign requested address"), std::string::npos) << message;
  }
}

}  // namespace
