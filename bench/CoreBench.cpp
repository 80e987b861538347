// The guest lookup through the server core against the same stored procedure called directly on
// a kept-open attachment, and the server's throughput with several concurrent kiosks.
//
// The server process runs on its first processor once it serves (CPUAffinityMask 1), and the
// clients of this benchmark share that process, so every figure here is taken on one processor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "FirebirdTestSupport.h"
#include "System.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"
#include "udmKVServer.h"

namespace {

constexpr const char* Card = testsupport::kCardVip;
constexpr std::size_t PhotoSize = 200 * 1024;

TBytes RandomPhoto() {
  std::mt19937 random(20261214);
  TBytes photo(PhotoSize);
  for (auto& byte : photo)
    byte = static_cast<std::uint8_t>(random());
  return photo;
}

// The venue's test database, embedded, for the whole run.
const testsupport::TestDatabaseCopy& VenueDatabase() {
  static const testsupport::TestDatabaseCopy copy;
  return copy;
}

// The venue's database with a 200 KB photo on the card's guest.
std::string PrepareDatabase() {
  TpFIBDatabase database(nullptr);
  testsupport::ConfigureEmbedded(database, VenueDatabase());
  TpFIBTransaction transaction(nullptr);
  transaction.SetDefaultDatabase(&database);
  transaction.TRParams().SetText("write\nnowait\nrec_version\nread_committed\n");
  database.SetDefaultTransaction(&transaction);
  database.Open();
  TpFIBQuery update(nullptr);
  update.SetDatabase(&database);
  update.SQL().SetText("update CUSTOMERS set PHOTO = :PHOTO where ID = 1");
  update.ParamByName("PHOTO").SetValue(Variant(RandomPhoto()));
  transaction.StartTransaction();
  update.ExecQuery();
  update.Close();
  transaction.Commit();
  database.Close();
  return VenueDatabase().Path();
}

// The serving server core, shared by every benchmark of the run.
struct Server {
  testsupport::TempDir Folder;
  std::string Database;
  std::unique_ptr<TdmKVServer> Module;

  Server() {
    Database = PrepareDatabase();
    // The settings file lies beside the program; here the program seems to lie in a folder of
    // the run's own.
    SetProgramPathOverride(Folder.Path() + "/TarnwellServer");
    std::ofstream(std::filesystem::path(Folder.Path()) / "Tarnwell.ini")
        << "[Connection]\nDBName=" << Database
        << "\n[Transport]\nIP=127.0.0.1\nPort=0\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=0\n";
    Module = std::make_unique<TdmKVServer>(nullptr, "STANDARD");
    Module->InitServer();
    Module->SetActive(true);
  }
  int Port(const std::string& format) const {
    return format == "ZIPPED" ? Module->LoadBalancingTransport->BoundPort(0)
                              : Module->kbmMWTCPIPIndyServerTransport->BoundPort(0);
  }
};

Server& TheServer() {
  static Server server;
  return server;
}

struct Kiosk {
  TkbmMWTCPIPIndyClientTransport Transport{nullptr};
  TkbmMWSimpleClient Client{nullptr};
  explicit Kiosk(const std::string& format) {
    Transport.Host = "127.0.0.1";
    Transport.Port = TheServer().Port(format);
    Transport.StreamFormat = format;
    Transport.VerifyTransfer = true;
    Client.SetTransport(&Transport);
    Client.Username = dmKVServer_defaults::AuthUserName;
    Client.Password = dmKVServer_defaults::AuthPassword;
  }
  std::size_t Lookup() {
    const Variant answer =
        Client.Request("VORMEX_QUERYSERVICE", "kbmMW_1.0", "GET_VIPCUSTOMERBYCARDDATA",
                       {Variant(std::string(Card))});
    if (answer.AsString() != "OK")
      throw Exception("lookup failed: " + answer.AsString());
    return Client.ResultStream().Bytes().size();
  }
};

void BM_LookupDirect(benchmark::State& state) {
  TpFIBDatabase database(nullptr);
  testsupport::ConfigureEmbedded(database, VenueDatabase());
  TpFIBTransaction transaction(nullptr);
  transaction.SetDefaultDatabase(&database);
  transaction.TRParams().SetText("read\nnowait\nrec_version\nread_committed\n");
  database.SetDefaultTransaction(&transaction);
  database.Open();
  TpFIBQuery query(nullptr);
  query.SetDatabase(&database);
  query.SQL().SetText("select *\nfrom RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)");
  std::size_t bytes = 0;
  for (auto _ : state) {
    query.ParamByName("CARDDATA").SetAsString(Card);
    query.ExecQuery();
    while (!query.Eof()) {
      bytes += query.FieldByName("PHOTO").AsBytes().size();
      query.Next();
    }
    query.Close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_LookupThroughServer(benchmark::State& state, const std::string& format) {
  Kiosk kiosk(format);
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes += kiosk.Lookup();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Throughput: every thread is one kiosk with its own connection.
void BM_ConcurrentKiosks(benchmark::State& state) {
  Kiosk kiosk("ZIPPED");
  for (auto _ : state)
    kiosk.Lookup();
  state.SetItemsProcessed(state.iterations());
}

// Prints the console report and, at the end, each server round trip as a multiple of the direct
// call.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        FTimes[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto direct = FTimes.find("BM_LookupDirect");
    if (direct == FTimes.end() || direct->second <= 0)
      return;
    for (const char* format : {"STANDARD", "ZIPPED"}) {
      const auto server = FTimes.find(std::string("BM_LookupThroughServer/") + format);
      if (server != FTimes.end())
        std::printf("guest lookup with a 200 KB photo, server %s / direct: %.2f\n", format,
                    server->second / direct->second);
    }
  }

 private:
  std::map<std::string, double> FTimes;
};

}  // namespace

BENCHMARK(BM_LookupDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LookupThroughServer, STANDARD, std::string("STANDARD"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LookupThroughServer, ZIPPED, std::string("ZIPPED"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ConcurrentKiosks)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(10)
    ->Threads(50);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  TheServer();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
