// The guest lookup, measured.
//
//   lookup [--host H] [--port P] [--format ZIPPED|STANDARD] [--user U] [--password W] [--card C]
//     asks a running server for the guest of one card and prints the answer and the first row's
//     NAME, ISVIP and photo size. The card is taken as a card reader types it (";1001?" or
//     "1001"), through the kiosk's own card extraction.
//   lookup --compare [--seconds S] [--rounds N] [--photo-kb N] [--delay-ms D] [--csv]
//                    [--server-wirecrypt-off]
//     in one run: the guest lookup with a photo of N KB (200) through a server of its own
//     ("ZIPPED" and "STANDARD") against a direct call of the same stored procedure on a
//     kept-open attachment to the same Firebird server; median and 99th percentile round trip
//     of each and its ratio to the direct call; CPU time per lookup (the server process's for
//     the server roads, the calling thread's own for the direct call); throughput with 10 and
//     50 concurrent clients; the server's peak memory. --delay-ms puts a relay on loopback that
//     delays each direction by D/2 between the kiosks and the server and between the direct
//     call and Firebird (not between the server and Firebird, which stand side by side).
//     --csv prints the figures as CSV instead of the table. --server-wirecrypt-off turns
//     Firebird's wire encryption off between the server and Firebird. The Firebird server is
//     the one named by TARNWELL_FB_HOST, _PORT, _USER, _PASSWORD and _DATA, or else a private
//     one started for the run.
//   lookup --help
//     prints the usage and ends.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "DelayRelay.h"
#include "FirebirdTestSupport.h"
#include "System.h"
#include "TestProcess.h"
#include "Unit1.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMemTable.h"
#include "udmKVServer.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Kiosk;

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
  int PhotoKb = 200;
  double DelayMs = 0;
  bool Csv = false;
  bool ServerWireCryptOff = false;
};

constexpr const char* kUsage =
    "usage: lookup [--host H] [--port P] [--format ZIPPED|STANDARD] [--user U]\n"
    "              [--password W] [--card TEXT]\n"
    "       lookup --compare [--seconds S] [--rounds N] [--photo-kb N] [--delay-ms D]\n"
    "                        [--csv] [--server-wirecrypt-off]\n"
    "       lookup --help\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "lookup: " << problem << "\n" << kUsage;
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (name == "--compare" || name == "--csv" || name == "--server-wirecrypt-off") {
      (name == "--compare" ? options.Compare
       : name == "--csv"   ? options.Csv
                           : options.ServerWireCryptOff) = true;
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
        options.Card = ExtractCardData(value);
      else if (name == "--seconds")
        options.Seconds = std::stod(value);
      else if (name == "--rounds")
        options.Rounds = StrToInt(value);
      else if (name == "--photo-kb")
        options.PhotoKb = StrToInt(value);
      else if (name == "--delay-ms")
        options.DelayMs = std::stod(value);
      else
        Usage("unknown option " + name);
    } catch (const std::exception&) {
      Usage("bad value for " + name + ": " + value);
    }
  }
  if (options.Format != "ZIPPED" && options.Format != "STANDARD")
    Usage("the stream format is ZIPPED or STANDARD");
  if (options.Rounds < 1 || options.Seconds <= 0 || options.PhotoKb < 1)
    Usage("rounds, seconds and the photo size must be positive");
  if (options.DelayMs < 0)
    Usage("the delay cannot be negative");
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
  return [server, &copy](TpFIBDatabase& database) { server.Configure(database, copy); };
}

// The server of the comparison: this program run again with --serve, so that its memory and
// its CPU time are its own. It prints "PORTS <STANDARD port> <ZIPPED port>" and serves until
// its input ends.
class ServerProcess {
 public:
  ServerProcess(const std::string& databaseName, const testsupport::ServerEndpoint& server,
                bool wireCryptOff)
      // The login goes through the environment, never the command line.
      : FProcess({ProgramPath(), "--serve", databaseName},
                 {.Environment = {"TARNWELL_LOOKUP_DB_USER=" + server.User,
                                  "TARNWELL_LOOKUP_DB_PASSWORD=" + server.Password,
                                  std::string("TARNWELL_LOOKUP_DB_WIRECRYPT=") +
                                      (wireCryptOff ? "Disabled" : "")},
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
  // The CPU time the server process used so far (user and system, all its threads, ended ones
  // included), in milliseconds.
  double CpuMs() const {
    std::ifstream stat("/proc/" + std::to_string(FProcess.Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ")": state is field 3,
    // utime field 14, stime field 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
      if (number >= 14)
        ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  const char* wireCrypt = std::getenv("TARNWELL_LOOKUP_DB_WIRECRYPT");
  const std::string extra = wireCrypt != nullptr && *wireCrypt != '\0'
                                ? std::string("config=WireCrypt=") + wireCrypt + "\n"
                                : std::string();
  bench::ServingCore core(databaseName, user ? user : "SYSDBA", password ? password : "", extra);
  std::cout << "PORTS " << core.Port("STANDARD") << " " << core.Port("ZIPPED") << std::endl;
  // Serves until the measuring process closes the pipe.
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

// The value below which the given share of the sorted values lies.
double Percentile(const std::vector<double>& sorted, double share) {
  if (share == 0.5) {
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// The CPU time of the calling thread, in milliseconds.
double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Sequential {
  double MedianMs = 0;
  double P99Ms = 0;
  double CpuMs = 0;  // per lookup
};

struct Road {
  std::string Name;
  std::string CsvName;
  std::function<std::function<void()>()> Factory;
  std::function<double()> CpuClock;  // the CPU time that counts for the road, in ms
  Sequential Alone;
  double Clients10 = 0;
  double Clients50 = 0;
};

// One caller per road, each calling alone, the roads taking turns in short blocks so that a
// change in the machine's load touches every road alike: in all, for each road at least rounds
// lookups and at least the given time (so that the CPU time, counted in clock ticks for a
// process, adds up to many ticks). Every turn begins with a few lookups that are not counted:
// the first lookups after another road's turn are slower (the caches and the threads' places
// on the processors still suit the road before), and that would count against whichever road
// comes next. For the same reason the order of the turns goes forwards and backwards in
// alternate blocks, so that no road always follows the same one.
void MeasureSequential(std::vector<Road>& roads, int rounds, double seconds) {
  constexpr int kBlocks = 10;
  constexpr int kWarmUpCalls = 15;
  std::vector<std::function<void()>> callers;
  for (const Road& road : roads)
    callers.push_back(road.Factory());
  std::vector<std::vector<double>> times(roads.size());
  std::vector<double> cpu(roads.size(), 0.0);
  const int blockRounds = (rounds + kBlocks - 1) / kBlocks;
  const auto blockTime =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / kBlocks));
  std::vector<std::size_t> order(roads.size());
  std::iota(order.begin(), order.end(), 0);
  for (int block = 0; block < kBlocks; ++block, std::reverse(order.begin(), order.end()))
    for (const std::size_t r : order) {
      for (int i = 0; i < kWarmUpCalls; ++i)
        callers[r]();
      const double cpuBefore = roads[r].CpuClock();
      const auto end = Clock::now() + blockTime;
      for (int calls = 0; calls < blockRounds || Clock::now() < end; ++calls) {
        const auto begin = Clock::now();
        callers[r]();
        times[r].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
      cpu[r] += roads[r].CpuClock() - cpuBefore;
    }
  for (std::size_t r = 0; r < roads.size(); ++r) {
    std::sort(times[r].begin(), times[r].end());
    roads[r].Alone = {Percentile(times[r], 0.5), Percentile(times[r], 0.99),
                      cpu[r] / static_cast<double>(times[r].size())};
  }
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

void PrintTable(const std::vector<Road>& roads, const std::string& card, std::size_t photoSize,
                const Options& options, const testsupport::ServerEndpoint& server, long peak) {
  std::printf("\nGuest lookup, card %s, %zu KB photo; Firebird server %s:%d; %u processors",
              card.c_str(), photoSize / 1024, server.Host.c_str(), server.Port,
              std::thread::hardware_concurrency());
  if (options.DelayMs > 0)
    std::printf("; %.2f ms added round trip (kiosk to server, direct call to Firebird)",
                options.DelayMs);
  if (options.ServerWireCryptOff)
    std::printf("; no wire encryption between server and Firebird");
  std::printf("\n\n| %-18s | %17s | %15s | %12s | %21s | %21s |\n", "road", "median round trip",
              "ratio to direct", "CPU / lookup", "10 clients, lookups/s", "50 clients, lookups/s");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(), std::string(19, '-').c_str(),
              std::string(17, '-').c_str(), std::string(14, '-').c_str(),
              std::string(23, '-').c_str(), std::string(23, '-').c_str());
  for (const Road& road : roads)
    std::printf("| %-18s | %14.2f ms | %15.2f | %9.2f ms | %21.0f | %21.0f |\n", road.Name.c_str(),
                road.Alone.MedianMs, road.Alone.MedianMs / roads[0].Alone.MedianMs,
                road.Alone.CpuMs, road.Clients10, road.Clients50);
  std::printf(
      "\nCPU per lookup: the server process's for the server roads, the calling thread's own for "
      "the direct call.\nServer peak memory (VmHWM): %.1f MiB. The server runs on one processor "
      "while it serves.\n",
      static_cast<double>(peak) / 1024.0);
}

void PrintCsv(const std::vector<Road>& roads) {
  std::printf("road,median_ms,p99_ms,ratio,cpu_ms,cpu_ratio,lookups_s_10,lookups_s_50\n");
  for (const Road& road : roads)
    std::printf("%s,%.3f,%.3f,%.3f,%.3f,%.3f,%.0f,%.0f\n", road.CsvName.c_str(),
                road.Alone.MedianMs, road.Alone.P99Ms,
                road.Alone.MedianMs / roads[0].Alone.MedianMs, road.Alone.CpuMs,
                road.Alone.CpuMs / roads[0].Alone.CpuMs, road.Clients10, road.Clients50);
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
  const std::size_t photoSize = static_cast<std::size_t>(options.PhotoKb) * 1024;
  bench::PutLargePhoto(OnServer(*server, copy), photoSize);
  const std::string card = testsupport::kCardVip;
  const std::string databaseName = server->DatabaseName(copy.Path());

  ServerProcess serverProcess(databaseName, *server, options.ServerWireCryptOff);
  // With a delay, the kiosks and the direct call reach their server through relays.
  const auto oneWay = std::chrono::microseconds(static_cast<long>(options.DelayMs * 500.0));
  std::optional<bench::DelayRelay> standardRelay, zippedRelay, firebirdRelay;
  testsupport::ServerEndpoint directServer = *server;
  if (options.DelayMs > 0) {
    standardRelay.emplace(serverProcess.Port("STANDARD"), oneWay);
    zippedRelay.emplace(serverProcess.Port("ZIPPED"), oneWay);
    firebirdRelay.emplace(server->Port, oneWay);
    directServer.Port = firebirdRelay->Port();
  }
  const auto kioskPort = [&](const std::string& format) {
    if (options.DelayMs <= 0)
      return serverProcess.Port(format);
    return format == "ZIPPED" ? zippedRelay->Port() : standardRelay->Port();
  };

  const auto kioskFactory = [&](const std::string& format) {
    return [&, format]() -> std::function<void()> {
      auto kiosk = std::make_shared<Kiosk>(kioskPort(format), format);
      return [kiosk, card] { kiosk->CheckedLookup(card); };
    };
  };
  const auto directFactory = [&]() -> std::function<void()> {
    auto caller = std::make_shared<bench::DirectLookup>(OnServer(directServer, copy));
    return [caller, card, photoSize] {
      if (caller->Lookup(card) != photoSize)
        throw Exception("the direct call did not return the whole photo");
    };
  };
  const auto serverCpu = [&] { return serverProcess.CpuMs(); };
  std::vector<Road> roads{
      {"direct libfbclient", "direct", directFactory, ThreadCpuMs, {}, 0, 0},
      {"server STANDARD", "STANDARD", kioskFactory("STANDARD"), serverCpu, {}, 0, 0},
      {"server ZIPPED", "ZIPPED", kioskFactory("ZIPPED"), serverCpu, {}, 0, 0}};
  std::cerr << "lookup: measuring the roads one caller at a time, taking turns\n";
  MeasureSequential(roads, options.Rounds, options.Seconds);
  for (Road& road : roads) {
    std::cerr << "lookup: measuring " << road.Name << " with concurrent clients\n";
    road.Clients10 = Throughput(10, options.Seconds, road.Factory);
    road.Clients50 = Throughput(50, options.Seconds, road.Factory);
  }
  if (options.Csv)
    PrintCsv(roads);
  else
    PrintTable(roads, card, photoSize, options, *server, serverProcess.PeakMemoryKiB());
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
