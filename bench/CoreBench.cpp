// The guest lookup through the server core against the same stored procedure called directly on
// a kept-open attachment, and the server's throughput with several concurrent kiosks.
//
// The server process runs on its first processor once it serves (CPUAffinityMask 1), and the
// clients of this benchmark share that process, so every figure here is taken on one processor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "BenchSupport.h"
#include "FirebirdTestSupport.h"

namespace {

constexpr const char* Card = testsupport::kCardVip;

// The venue's test database, embedded, for the whole run.
const testsupport::TestDatabaseCopy& VenueDatabase() {
  static const testsupport::TestDatabaseCopy copy;
  return copy;
}

void ConfigureVenueDatabase(TpFIBDatabase& database) {
  testsupport::ConfigureEmbedded(database, VenueDatabase());
}

// The venue's database with a 200 KB photo on the card's guest.
std::string PrepareDatabase() {
  bench::PutLargePhoto(ConfigureVenueDatabase);
  return VenueDatabase().Path();
}

// The serving server core, shared by every benchmark of the run.
bench::ServingCore& TheServer() {
  static bench::ServingCore server(PrepareDatabase());
  return server;
}

struct Kiosk : bench::Kiosk {
  explicit Kiosk(const std::string& format) : bench::Kiosk(TheServer().Port(format), format) {}
  std::size_t Lookup() { return CheckedLookup(Card); }
};

void BM_LookupDirect(benchmark::State& state) {
  bench::DirectLookup direct(ConfigureVenueDatabase);
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes += direct.Lookup(Card);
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
