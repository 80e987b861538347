// The server core's connection limits with peers scripted here, against the real query service
// and a copy of the venue's test database: lookups of card 1001 from one address go on being
// answered while other addresses hold connections or do not read their answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "CoreTestSupport.h"
#include "HostilePeerSupport.h"
#include "SilentPeerSupport.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "udmKVServer.h"

using namespace core_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TkbmMWRequest QueryRequest(const std::string& function, const TVariantArray& args) {
  TkbmMWRequest request;
  request.Service = QueryService;
  request.ServiceVersion = ServiceVersion;
  request.Function = function;
  request.ClientIdent = {KioskUserName, KioskPassword, ""};
  request.Args = args;
  return request;
}

// How long a lookup of the VIP card from the address took, or nullopt when it was not answered
// with the guest.
std::optional<std::chrono::milliseconds> TimedLookup(int port, TkbmMWStreamFormatKind format,
                                                     const std::string& from) {
  const auto start = Clock::now();
  hostile::RawConnection kiosk(port, from);
  kiosk.SendRequest(QueryRequest("GET_VIPCUSTOMERBYCARDDATA", {Variant(kCardVip)}), format);
  const auto answer = kiosk.ReadAnswer(format);
  if (!answer || answer->Result.AsString() != "OK")
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class ConnectionLimitsCoreTest : public ::testing::Test {
 protected:
  // Prepares the core on the copy of the database; the transports' limits may be lowered
  // before it serves.
  void Prepare(const std::string& extra = "") {
    WriteSettingsFile(ServingSettings(database.Path(), extra));
    module = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
    module->InitServer();
  }

  // Starts serving; a first lookup on each port opens what lookups keep open between them.
  void Serve() {
    module->SetActive(true);
    for (const auto& [port, format] :
         {std::pair{MainPort(*module), TkbmMWStreamFormatKind::Standard},
          std::pair{LoadBalancingPort(*module), TkbmMWStreamFormatKind::Zipped}})
      ASSERT_TRUE(TimedLookup(port, format, "127.0.0.1")) << "port " << port;
  }

  // Lookups from 127.0.0.20 on both ports, one a second: each answered within 2 s.
  void EveryLookupAnsweredWithinTwoSeconds(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const auto next = Clock::now() + 1s;
      for (const auto& [port, format] :
           {std::pair{MainPort(*module), TkbmMWStreamFormatKind::Standard},
            std::pair{LoadBalancingPort(*module), TkbmMWStreamFormatKind::Zipped}}) {
        const auto took = TimedLookup(port, format, "127.0.0.20");
        ASSERT_TRUE(took) << "lookup " << i << " on port " << port << " not answered";
        EXPECT_LT(*took, 2s) << "lookup " << i << " on port " << port;
      }
      std::this_thread::sleep_until(next);
    }
  }

  ProgramFolderScope folder;
  testsupport::TestDatabaseCopy database;
  std::unique_ptr<TdmKVServer> module;
};

// With report templates stored in blocks of 8 MiB, a request may have 8 MiB. 3 connections
// with the kiosk's account ask for a function whose name of 6,000,000 letters the answer repeats,
// more than the sockets' buffers take, and never read: while a request's memory was held through
// the write of its answer, each held three times its size, and the rest was too small for a
// "ZIPPED" lookup (which counts what the largest request could inflate to).
TEST_F(ConnectionLimitsCoreTest, PeersThatDoNotReadTheirAnswersKeepNoLookupWaiting) {
  Prepare("FileServiceBlockSize=8388608\n");
  module->kbmMWTCPIPIndyServerTransport->AnswerDeadline = 15s;
  Serve();
  const TBytes frame = kbmMWEncodeFrame(
      kbmMWEncodePayload(EncodeRequest(QueryRequest(silent::RandomLetters(6000000, 7), {})),
                         TkbmMWStreamFormatKind::Standard),
      true, TkbmMWTransportLimits{});
  std::vector<std::unique_ptr<silent::SilentReader>> readers;
  for (int i = 0; i < 3; ++i)
    readers.push_back(std::make_unique<silent::SilentReader>(MainPort(*module),
                                                             "127.0.0." + std::to_string(2 + i)));
  silent::SendUntilTheServerStopsReading(readers, frame, 1s, 1);
  EveryLookupAnsweredWithinTwoSeconds(5);
  for (const auto& r : readers)
    EXPECT_TRUE(r->ClosedByServer(hostile::kGenerous));
}

// 16 addresses hold 63 connections each without sending anything, 1008 in all: the connection
// cap is full, yet a lookup from a 17th address is answered at once, in the place of one of them.
TEST_F(ConnectionLimitsCoreTest, IdleConnectionsFillingTheCapKeepNoLookupOut) {
  Prepare();
  Serve();
  std::vector<std::unique_ptr<hostile::RawConnection>> idle;
  for (int address = 0; address < 16; ++address)
    for (int i = 0; i < 63; ++i)
      idle.push_back(std::make_unique<hostile::RawConnection>(
          i % 2 == 0 ? MainPort(*module) : LoadBalancingPort(*module),
          "127.0.0." + std::to_string(2 + address)));
  // The server has taken them all in: the cap is full.
  ASSERT_TRUE(Eventually([&] {
    return module->kbmMWTCPIPIndyServerTransport->ConnectionCount() +
               module->LoadBalancingTransport->ConnectionCount() >=
           kbmMWMaxConnections;
  }));
  EveryLookupAnsweredWithinTwoSeconds(3);
}

}  // namespace
