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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FirebirdTestSupport.h"
#include "System.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "kbmMemTable.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"
#include "udmKVServer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "VORMEX_QUERYSERVICE";
constexpr const char* kVersion = "kbmMW_1.0";
constexpr const char* kFunction = "GET_VIPCUSTOMERBYCARDDATA";
constexpr const char* kProcedureSql = "select *\nfrom RESTAURANT_GETVIPCUSTOMERBYDATA(:CARDDATA)";
constexpr std::size_t kPhotoSize = 200 * 1024;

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

// One kiosk: a simple client on its own TCP transport.
class Kiosk {
 public:
  Kiosk(const std::string& host, int port, const std::string& format, const std::string& user,
        const std::string& password) {
    FTransport.Host = host;
    FTransport.Port = port;
    FTransport.StreamFormat = format;
    FTransport.VerifyTransfer = true;
    FClient.SetTransport(&FTransport);
    FClient.Username = user;
    FClient.Password = password;
  }

  // The function's answer; the result set stays in ResultStream().
  std::string Lookup(const std::string& card) {
    return FClient.Request(kService, kVersion, kFunction, TVariantArray{Variant(std::string(card))})
        .AsString();
  }
  // A lookup that must succeed; returns the size of the returned result set.
  std::size_t CheckedLookup(const std::string& card) {
    const std::string answer = Lookup(card);
    if (answer != "OK")
      throw Exception("the server answered: " + answer);
    return FClient.ResultStream().Bytes().size();
  }
  TMemoryStream& ResultStream() { return FClient.ResultStream(); }

 private:
  TkbmMWTCPIPIndyClientTransport FTransport{nullptr};
  TkbmMWSimpleClient FClient{nullptr};
};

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

// A kept-open attachment to the database with the procedure's statement.
class DirectCaller {
 public:
  DirectCaller(const testsupport::ServerEndpoint& server, const std::string& path) {
    FDatabase.SetDBName(server.DatabaseName(path));
    FDatabase.SetSQLDialect(1);
    FDatabase.DBParams().SetText("user_name=" + server.User + "\npassword=" + server.Password +
                                 "\nsql_role_name=NONE\nlc_ctype=WIN1251\n");
    FTransaction.SetDefaultDatabase(&FDatabase);
    FTransaction.TRParams().SetText("read\nnowait\nrec_version\nread_committed\n");
    FDatabase.SetDefaultTransaction(&FTransaction);
    FDatabase.Open();
    FQuery.SetDatabase(&FDatabase);
    FQuery.SQL().SetText(kProcedureSql);
  }
  // Runs the procedure and fetches every row with its photo; returns the photo bytes fetched.
  std::size_t Lookup(const std::string& card) {
    std::size_t bytes = 0;
    FQuery.ParamByName("CARDDATA").SetAsString(card);
    FQuery.ExecQuery();
    while (!FQuery.Eof()) {
      bytes += FQuery.FieldByName("PHOTO").AsBytes().size();
      FQuery.Next();
    }
    FQuery.Close();
    return bytes;
  }

 private:
  TpFIBDatabase FDatabase{nullptr};
  TpFIBTransaction FTransaction{nullptr};
  TpFIBQuery FQuery{nullptr};
};

TBytes RandomPhoto() {
  std::mt19937 random(20261214);
  TBytes photo(kPhotoSize);
  for (auto& byte : photo)
    byte = static_cast<std::uint8_t>(random());
  return photo;
}

// Gives the card's first guest a 200 KB photo.
void PutLargePhoto(const testsupport::ServerEndpoint& server, const std::string& path) {
  TpFIBDatabase database(nullptr);
  database.SetDBName(server.DatabaseName(path));
  database.SetSQLDialect(1);
  database.DBParams().SetText("user_name=" + server.User + "\npassword=" + server.Password +
                              "\nsql_role_name=NONE\nlc_ctype=WIN1251\n");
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
}

// The server of the comparison: this program run again with --serve, so that its memory is its
// own. It prints "PORTS <STANDARD port> <ZIPPED port>" and serves until its input ends.
class ServerProcess {
 public:
  ServerProcess(const std::string& databaseName, const testsupport::ServerEndpoint& server) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0)
      throw Exception("cannot create pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    // The login goes through the environment, never the command line.
    setenv("TARNWELL_LOOKUP_DB_USER", server.User.c_str(), 1);
    setenv("TARNWELL_LOOKUP_DB_PASSWORD", server.Password.c_str(), 1);
    const std::string program = ProgramPath();
    std::vector<char*> args{const_cast<char*>(program.c_str()), const_cast<char*>("--serve"),
                            const_cast<char*>(databaseName.c_str()), nullptr};
    const int failed = posix_spawn(&FPid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    unsetenv("TARNWELL_LOOKUP_DB_PASSWORD");
    close(toChild[0]);
    close(fromChild[1]);
    FInput = toChild[1];
    FOutput = fdopen(fromChild[0], "r");
    if (failed != 0)
      throw Exception("cannot start the server process");
    char line[256] = {};
    if (std::fgets(line, sizeof line, FOutput) == nullptr ||
        std::sscanf(line, "PORTS %d %d", &FStandardPort, &FZippedPort) != 2)
      throw Exception(std::string("the server process did not start: ") + line);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    close(FInput);
    int status = 0;
    waitpid(FPid, &status, 0);
    std::fclose(FOutput);
  }

  int Port(const std::string& format) const {
    return format == "ZIPPED" ? FZippedPort : FStandardPort;
  }
  // The peak resident memory of the server process so far, in KiB.
  long PeakMemoryKiB() const {
    std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0)
        return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  pid_t FPid = -1;
  int FInput = -1;
  FILE* FOutput = nullptr;
  int FStandardPort = 0;
  int FZippedPort = 0;
};

// The --serve mode: the server core with the main transport in "STANDARD" and the load-balancing
// transport in "ZIPPED", both on loopback ports the system chooses.
int Serve(const std::string& databaseName) {
  const char* user = std::getenv("TARNWELL_LOOKUP_DB_USER");
  const char* password = std::getenv("TARNWELL_LOOKUP_DB_PASSWORD");
  testsupport::TempDir folder;
  SetProgramPathOverride(folder.Path() + "/TarnwellServer");
  {
    std::ofstream ini(std::filesystem::path(folder.Path()) / "Tarnwell.ini");
    ini << "[Connection]\nDBName=" << databaseName
        << "\n[ConnectionParams]\nuser_name=" << (user ? user : "SYSDBA")
        << "\npassword=" << (password ? password : "") << "\nsql_role_name=NONE\nlc_ctype=WIN1251\n"
        << "[Transport]\nIP=127.0.0.1\nPort=0\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=0\n"
        << "[FileService]\nFileServiceRootPath=" << folder.Path() << "/Files/\n";
  }
  TdmKVServer module(nullptr, "STANDARD");
  module.InitServer();
  module.SetActive(true);
  std::cout << "PORTS " << module.kbmMWTCPIPIndyServerTransport->BoundPort(0) << " "
            << module.LoadBalancingTransport->BoundPort(0) << std::endl;
  // Serves until the measuring process closes the pipe.
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  module.SetActive(false);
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
  PutLargePhoto(*server, copy.Path());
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
    auto caller = std::make_shared<DirectCaller>(*server, copy.Path());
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
