// The guest lookup, measured.
//
//   lookup [--host H] [--port P] [--format ZIPPED|STANDARD] [--user U] [--password W] [--card C]
//     asks a running server for the guest of one card and prints the answer and the first row's
//     NAME, ISVIP and photo size.
//   lookup --compare [--seconds S] [--rounds N]
//     in one run: the guest lookup with a 200 KB photo through a server of its own ("ZIPPED" and
//     "STANDARD") against a direct call of the same stored procedure on a kept-open attachment
//     to the same Firebird server; median round trip of each and its ratio to the direct call;
//     throughput with 10 and 50 concurrent clients; the server's peak memory. The Firebird
//     server is the one named by TARNWELL_FB_HOST, _PORT, _USER, _PASSWORD and _DATA, or else a
//     private one started for the run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FirebirdTestSupport.h"
#include "System.h"
#include "TestProcess.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMemTable.h"
#include "udmKVServer.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Kiosk;
using bench::kPhotoSize;

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 3005;
  std::string Format = "ZIPPED";
  std::string User = dmKVServer_defaults::AuthUserName;
  std::string Password = dmKVServer_defaults::AuthPassword;
  std::string Card = testsupport::kCardVip;
  bool Compare = false;
  double Seconds = 2.0;
  int Rounds = 200;
};

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "lookup: " << problem << "\n"
            << "usage: lookup [--host H] [--port P] [--format ZIPPED|STANDARD] [--user U]\n"
            << "              [--password W] [--card TEXT]\n"
            << "       lookup --compare [--seconds S] [--rounds N]\n";
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--compare") {
      options.Compare = true;
      continue;
    }
    if (i + 1 >= argc)
      Usage("a value is missing after " + name);
    const std::string value = argv[++i];
    try {
      if (name == "--host")
        options.Host = value;
      else if (name == "--port")
        options.Port = StrToInt(value);
      else if (name == "--format")
        options.Format = UpperCase(value);
      else if (name == "--user")
        options.User = value;
      else if (name == "--password")
        options.Password = value;
      else if (name == "--card")
        options.Card = value;
      else if (name == "--seconds")
        options.Seconds = std::stod(value);
      else if (name == "--rounds")
        options.Rounds = StrToInt(value);
      else
        Usage("unknown option " + name);
    } catch (const std::exception&) {
      Usage("bad value for " + name + ": " + value);
    }
  }
  if (options.Format != "ZIPPED" && options.Format != "STANDARD")
    Usage("the stream format is ZIPPED or STANDARD");
  if (options.Rounds < 1 || options.Seconds <= 0)
    Usage("rounds and seconds must be positive");
  return options;
}

int LookupOnce(const Options& options) {
  Kiosk kiosk(options.Host, options.Port, options.Format, options.User, options.Password);
  const std::string answer = kiosk.Lookup(options.Card);
  std::cout << "answer: " << answer << "\n";
  if (answer != "OK")
    return 1;
  TkbmMemTable table(nullptr);
  TkbmMWBinaryStreamFormat format(nullptr);
  table.LoadFromStreamViaFormat(kiosk.ResultStream(), format);
  table.Open();
  std::cout << "rows: " << table.RecordCount() << "\n";
  if (table.RecordCount() == 0)
    return 0;
  const TField* name = table.FindField("NAME");
  const TField* vip = table.FindField("ISVIP");
  const TField* photo = table.FindField("PHOTO");
  std::cout << "NAME: " << (name == nullptr ? "(no field)" : name->AsString()) << "\n"
            << "ISVIP: "
            << (vip == nullptr  ? "(no field)"
                : vip->IsNull() ? "(null)"
                                : vip->AsString())
            << "\n"
            << "PHOTO: "
            << (photo == nullptr ? "(no field)"
                                 : std::to_string(photo->AsBytes().size()) + " bytes")
            << "\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Comparison

// Sets the database of the comparison on the Firebird server, with the server's login.
bench::DatabaseSetup OnServer(const testsupport::ServerEndpoint& server,
                              const testsupport::TestDatabaseCopy& copy) {
  return [&server, &copy](TpFIBDatabase& database) { server.Configure(database, copy); };
}

// The server of the comparison: this program run again with --serve, so that its memory is its
// own. It prints "PORTS <STANDARD port> <ZIPPED port>" and serves until its input ends.
class ServerProcess {
 public:
  ServerProcess(const std::string& databaseName, const testsupport::ServerEndpoint& server)
      // The login goes through the environment, never the command line.
      : FProcess({ProgramPath(), "--serve", databaseName},
                 {.Environment = {"TARNWELL_LOOKUP_DB_USER=" + server.User,
                                  "TARNWELL_LOOKUP_DB_PASSWORD=" + server.Password},
                  .CaptureOutput = true,
                  .PipeInput = true}) {
    const std::optional<std::string> ports = FProcess.AwaitLine("PORTS ");
    if (!ports || std::sscanf(ports->c_str(), "%d %d", &FStandardPort, &FZippedPort) != 2)
      throw Exception("the server process did not start: " + ports.value_or(""));
  }
  ~ServerProcess() {
    FProcess.CloseInput();
    FProcess.WaitForExit(std::chrono::seconds(60));
  }

  int Port(const std::string& format) const {
    return format == "ZIPPED" ? FZippedPort : FStandardPort;
  }
  // The peak resident memory of the server process so far, in KiB.
  long PeakMemoryKiB() const {
    std::ifstream status("/proc/" + std::to_string(FProcess.Pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0)
        return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  testsupport::ChildProcess FProcess;
  int FStandardPort = 0;
  int FZippedPort = 0;
};

// The --serve mode: the server core with the main transport in "STANDARD" and the load-balancing
// transport in "ZIPPED", both on loopback ports the system chooses.
int Serve(const std::string& databaseName) {
  const char* user = std::getenv("TARNWELL_LOOKUP_DB_USER");
  const char* password = std::getenv("TARNWELL_LOOKUP_DB_PASSWORD");
  bench::ServingCore core(databaseName, std::string("[ConnectionParams]\nuser_name=") +
                                            (user ? user : "SYSDBA") +
                                            "\npassword=" + (password ? password : "") +
                                            "\nsql_role_name=NONE\nlc_ctype=WIN1251\n");
  std::cout << "PORTS " << core.Port("STANDARD") << " " << core.Port("ZIPPED") << std::endl;
  // Serves until the measuring process closes the pipe.
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of rounds calls, in milliseconds, after a few calls to warm up.
double MedianRoundTrip(const std::function<void()>& call, int rounds) {
  for (int i = 0; i < 5; ++i)
    call();
  std::vector<double> times;
  times.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Median(times);
}

// Lookups per second of clients concurrent callers, each made by makeCaller on its own thread
// and calling for the given time.
double Throughput(int clients, double seconds,
                  const std::function<std::function<void()>()>& makeCaller) {
  std::vector<std::function<void()>> callers;
  for (int i = 0; i < clients; ++i)
    callers.push_back(makeCaller());
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failureLock;  // guards failure; any caller thread may write it once
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (auto& caller : callers)
    threads.emplace_back([&, call = caller] {
      try {
        while (Clock::now() < end && !failed) {
          call();
          ++calls;
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failureLock);
        failure = e.what();
        failed = true;
      }
    });
  for (auto& thread : threads)
    thread.join();
  if (failed)
    throw Exception("a concurrent lookup failed: " + failure);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(calls) / elapsed;
}

int Compare(const Options& options) {
  std::optional<testsupport::PrivateFirebirdServer> privateServer;
  std::optional<testsupport::ServerEndpoint> server = testsupport::SharedServer();
  if (!server) {
    std::cerr << "lookup: starting a Firebird server of this run\n";
    privateServer.emplace();
    privateServer->Start();
    server = privateServer->Endpoint();
  }
  testsupport::TestDatabaseCopy copy(server->DataDir);
  bench::PutLargePhoto(OnServer(*server, copy));
  const std::string card = testsupport::kCardVip;
  const std::string databaseName = server->DatabaseName(copy.Path());

  ServerProcess serverProcess(databaseName, *server);
  const auto kioskFactory = [&](const std::string& format) {
    return [&, format]() -> std::function<void()> {
      auto kiosk = std::make_shared<Kiosk>("127.0.0.1", serverProcess.Port(format), format,
                                           dmKVServer_defaults::AuthUserName,
                                           dmKVServer_defaults::AuthPassword);
      return [kiosk, card] { kiosk->CheckedLookup(card); };
    };
  };
  const auto directFactory = [&]() -> std::function<void()> {
    auto caller = std::make_shared<bench::DirectLookup>(OnServer(*server, copy));
    return [caller, card] {
      if (caller->Lookup(card) != kPhotoSize)
        throw Exception("the direct call did not return the 200 KB photo");
    };
  };
  struct Road {
    std::string Name;
    std::function<std::function<void()>()> Factory;
    double Median = 0;
    double Clients10 = 0;
    double Clients50 = 0;
  };
  std::vector<Road> roads{{"direct libfbclient", directFactory},
                          {"server STANDARD", kioskFactory("STANDARD")},
                          {"server ZIPPED", kioskFactory("ZIPPED")}};
  for (Road& road : roads) {
    std::cerr << "lookup: measuring " << road.Name << "\n";
    road.Median = MedianRoundTrip(road.Factory(), options.Rounds);
    road.Clients10 = Throughput(10, options.Seconds, road.Factory);
    road.Clients50 = Throughput(50, options.Seconds, road.Factory);
  }
  const long peak = serverProcess.PeakMemoryKiB();

  std::printf("\nGuest lookup, card %s, 200 KB photo; Firebird server %s:%d; %u processors\n\n",
              card.c_str(), server->Host.c_str(), server->Port,
              std::thread::hardware_concurrency());
  std::printf("| %-18s | %17s | %15s | %21s | %21s |\n", "road", "median round trip",
              "ratio to direct", "10 clients, lookups/s", "50 clients, lookups/s");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(), std::string(19, '-').c_str(),
              std::string(17, '-').c_str(), std::string(23, '-').c_str(),
              std::string(23, '-').c_str());
  for (const Road& road : roads)
    std::printf("| %-18s | %14.2f ms | %15.2f | %21.0f | %21.0f |\n", road.Name.c_str(),
                road.Median, road.Median / roads[0].Median, road.Clients10, road.Clients50);
  std::printf(
      "\nServer peak memory (VmHWM): %.1f MiB. The server runs on one processor while it "
      "serves.\n",
      static_cast<double>(peak) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InitProgramArgs(argc, argv);
  try {
    if (argc == 3 && std::string(argv[1]) == "--serve")
      return Serve(argv[2]);
    const Options options = ParseOptions(argc, argv);
    return options.Compare ? Compare(options) : LookupOnce(options);
  } catch (const std::exception& e) {
    std::cerr << "lookup: " << e.what() << "\n";
    return 1;
  }
}
