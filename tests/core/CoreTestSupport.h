// Helpers of the server core tests: the settings file beside the test program, a fresh copy of
// the venue's database, and a kiosk-like client over loopback TCP.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "FirebirdTestSupport.h"
#include "Variants.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMemTable.h"

class TdmKVServer;

namespace core_test {

inline constexpr const char* QueryService = "VORMEX_QUERYSERVICE";
inline constexpr const char* ServiceVersion = "kbmMW_1.0";
inline constexpr const char* KioskUserName = "_resources_";
inline constexpr const char* KioskPassword = "946";

// What the venue's test database holds (tests/fixtures).
using testsupport::kBlockedCardMessage;
using testsupport::kCardBlocked;
using testsupport::kCardSeveralRows;
using testsupport::kCardUnknown;
using testsupport::kCardVip;
using testsupport::kLabelBarcode;
inline constexpr const char* VipGuestName = "Иванова Анна Сергеевна";
inline constexpr const char* VipGuestBenefit = "Скидка 10%";
inline constexpr std::size_t SeveralRowsCount = 2;
// The photo stored for the VIP guest.
TBytes VipGuestPhoto();

// Drops a stored procedure from a database that no one is attached to.
void DropProcedure(const std::string& database, const std::string& procedure);

// The server core keeps "Tarnwell.ini" and "Files/" beside its program. While this object lives,
// the program seems to lie in a fresh temporary folder of its own, so that tests running at the
// same time never share a settings file.
class ProgramFolderScope {
 public:
  ProgramFolderScope();
  ProgramFolderScope(const ProgramFolderScope&) = delete;
  ProgramFolderScope& operator=(const ProgramFolderScope&) = delete;
  ~ProgramFolderScope();

 private:
  testsupport::TempDir FFolder;
};

// The folder the program seems to lie in.
std::filesystem::path ProgramFolder();
std::filesystem::path SettingsFile();
// Replaces the settings file by the text; removes it for an empty text.
void WriteSettingsFile(const std::string& text);
std::string ReadSettingsFile();

// A settings file that points the server at the database and lets both transports listen on
// ports the system chooses; extra is appended as it stands.
std::string ServingSettings(const std::string& databaseName, const std::string& extra = "");
// The same for a copy of the venue's database on a Firebird server, with the server's account.
std::string ServerSettings(const testsupport::ServerEndpoint& server,
                           const testsupport::TestDatabaseCopy& copy);

// Port a transport of the module listens on while serving.
int MainPort(TdmKVServer& module);
int LoadBalancingPort(TdmKVServer& module);

// A client as the kiosk has one: a transport and the simple client on it.
class Client {
 public:
  Client(int port, const std::string& streamFormat, std::string userName = KioskUserName,
         std::string password = KioskPassword);
  ~Client();

  // Calls a function of the query service.
  Variant Call(const std::string& function, const TVariantArray& args);
  // The data returned with the last answer.
  TBytes ResultBytes();
  // The result set of the last answer, read through the binary stream format "3.10".
  TkbmTableContent ResultTable();
  // The message of the failed call, or "" when the call succeeded.
  std::string FailureOf(const std::string& function, const TVariantArray& args);

 private:
  std::unique_ptr<TkbmMWTCPIPIndyClientTransport> FTransport;
  std::unique_ptr<TkbmMWSimpleClient> FClient;
  std::unique_ptr<TkbmMWBinaryStreamFormat> FFormat;
};

// Polls the condition until it holds or the deadline passes; the last result.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace core_test
