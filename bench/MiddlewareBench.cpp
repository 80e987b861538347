// Round trips through the TCP transports over loopback: a small answer and an answer carrying a
// 200 KB photo, in both stream formats, with 1 and 10 clients at once. Time per request is the
// latency; items per second the throughput of all clients together.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "kbmMWCustomService.h"
#include "kbmMWServer.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMWTCPIPIndyServerTransport.h"

namespace {

// "SMALL" answers a short text; "PHOTO" returns the photo in the result stream.
class TBenchService : public TkbmMWSimpleService {
 public:
  using TkbmMWSimpleService::TkbmMWSimpleService;
  Variant PerformFunction(const std::string& Func, const TkbmMWClientIdentity& ClientIdent,
                          TVariantArray& Args) override {
    if (Func == "PHOTO") {
      const TBytes& photo = Photo();
      FResultStream->Write(photo.data(), photo.size());
      return Variant("OK");
    }
    if (Func == "SMALL")
      return Variant("OK " + Args.at(0).AsString());
    return TkbmMWSimpleService::PerformFunction(Func, ClientIdent, Args);
  }

  // A photo-like payload: JPEG data hardly compresses, so the bytes are random.
  static const TBytes& Photo() {
    static const TBytes photo = [] {
      TBytes bytes(200 * 1024);
      std::mt19937 random(3);
      for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
      return bytes;
    }();
    return photo;
  }
};

struct BenchServer {
  explicit BenchServer(const std::string& format) {
    server.RegisterServiceByName<TBenchService>("BENCH", false);
    transport.Bindings[0].IP = "127.0.0.1";
    transport.StreamFormat = format;
    transport.VerifyTransfer = true;
    transport.SetServer(&server);
    server.SetActive(true);
  }
  TkbmMWServer server{nullptr};
  TkbmMWTCPIPIndyServerTransport transport{nullptr};
};

// One server per stream format for the whole run.
BenchServer& ServerFor(const std::string& format) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<BenchServer>> servers;
  std::lock_guard guard(lock);
  auto& server = servers[format];
  if (!server)
    server = std::make_unique<BenchServer>(format);
  return *server;
}

void RoundTrip(benchmark::State& state, const std::string& format, const std::string& function) {
  BenchServer& server = ServerFor(format);
  TkbmMWTCPIPIndyClientTransport transport(nullptr);
  transport.Port = server.transport.BoundPort(0);
  transport.StreamFormat = format;
  transport.VerifyTransfer = true;
  TkbmMWSimpleClient client(nullptr);
  client.SetTransport(&transport);
  const TVariantArray args{Variant("1001")};
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const Variant answer = client.Request("BENCH", "kbmMW_1.0", function, args);
    benchmark::DoNotOptimize(answer);
    bytes += client.ResultStream().Size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void Register() {
  for (const std::string format : {"STANDARD", "ZIPPED"})
    for (const std::string function : {"SMALL", "PHOTO"})
      benchmark::RegisterBenchmark(
          ("RoundTrip/" + format + "/" + function).c_str(),
          [format, function](benchmark::State& state) { RoundTrip(state, format, function); })
          ->Threads(1)
          ->Threads(10)
          ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
