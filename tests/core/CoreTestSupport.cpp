/*
 * Gives the core tests a private program folder, a settings file in it and a loopback client for
 * the query service. ProgramFolderScope redirects ProgramPath into a temporary folder, and
 * ProgramFolder, SettingsFile and the settings writers all derive their paths from it, so a scope
 * must be alive before any of them is used. ServingSettings builds the text that InitServer later
 * reads, and MainPort and LoadBalancingPort report the ports the system picked for it. Client
 * sends requests and keeps the last answer, so ResultBytes and ResultTable only make sense after a
 * Call.
 */
#include "CoreTestSupport.h"

#include <fstream>
#include <sstream>

#include "System.h"
#include "TestProcess.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "pFIBDatabase.h"
#include "udmKVServer.h"

namespace core_test {

TBytes VipGuestPhoto() {
  return testsupport::ReadFixtureFile("photos/guest-ivanova.jpg");
}

// Uses an attachment of its own in dialect 1 with a WIN1251 character set, released when the
// function returns, so the caller needs no open connection.
void DropProcedure(const std::string& database, const std::string& procedure) {
  TpFIBDatabase connection(nullptr);
  connection.SetDBName(database);
  connection.SetSQLDialect(1);
  connection.DBParams().SetText("user_name=SYSDBA\nlc_ctype=WIN1251\n");
  testsupport::ExecuteWrite(connection, "drop procedure " + procedure);
}

ProgramFolderScope::ProgramFolderScope() {
  // The path names a program file inside the temporary folder, so ProgramFolder, which drops the
  // last component, yields FFolder.Path() itself.
  SetProgramPathOverride(FFolder.Path() + "/TarnwellServer");
}

ProgramFolderScope::~ProgramFolderScope() {
  // Runs in the destructor body, so the override ends before the member FFolder is destroyed.
  SetProgramPathOverride("");
}

std::filesystem::path ProgramFolder() {
  // For a program path such as "/tmp/t1/TarnwellServer", this returns "/tmp/t1".
  return std::filesystem::path(ProgramPath()).parent_path();
}

std::filesystem::path SettingsFile() {
  return ProgramFolder() / "Tarnwell.ini";
}

void WriteSettingsFile(const std::string& text) {
  // Removing first means an empty text leaves no file at all, and a missing file is not an error
  // for remove.
  std::filesystem::remove(SettingsFile());
  if (text.empty())
    return;
  // Binary mode writes the "\n" separators unchanged.
  std::ofstream out(SettingsFile(), std::ios::binary);
  out << text;
}

std::string ReadSettingsFile() {
  std::ifstream in(SettingsFile(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ServingSettings(const std::string& databaseName, const std::string& extra) {
  // Port=0 lets the system choose free ports, so tests read the real ones back through MainPort
  // and LoadBalancingPort. Extra comes after the [FileService] section, so a key passed without a
  // section header, such as FileServiceBlockSize=4096, lands in that section.
  return "[Connection]\nDBName=" + databaseName +
         "\n[Transport]\nIP=127.0.0.1\nPort=0\n[LoadBalancingTransport]\nIP=127.0.0.1\nPort=0\n"
         "[FileService]\nFileServiceRootPath=" +
         (ProgramFolder() / "Files/").string() + "\n" + extra;
}

std::string ServerSettings(const testsupport::ServerEndpoint& server,
                           const testsupport::TestDatabaseCopy& copy) {
  return ServingSettings(server.DatabaseName(copy.Path()),
                         "[ConnectionParams]\nuser_name=" + server.User + "\npassword=" +
                             server.Password + "\nsql_role_name=NONE\nlc_ctype=WIN1251\n");
}

int MainPort(TdmKVServer& module) {
  // The settings ask for port 0, so the first binding's port is the only way to reach the server.
  return module.kbmMWTCPIPIndyServerTransport->BoundPort(0);
}

int LoadBalancingPort(TdmKVServer& module) {
  return module.LoadBalancingTransport->BoundPort(0);
}

Client::Client(int port, const std::string& streamFormat, std::string userName,
               std::string password)
    : FTransport(std::make_unique<TkbmMWTCPIPIndyClientTransport>(nullptr)),
      FClient(std::make_unique<TkbmMWSimpleClient>(nullptr)),
      FFormat(std::make_unique<TkbmMWBinaryStreamFormat>(nullptr)) {
  FTransport->Host = "127.0.0.1";
  FTransport->Port = port;
  FTransport->StreamFormat = streamFormat;
  FTransport->VerifyTransfer = true;
  FTransport->ConnectTimeout = 10;
  FTransport->RequestTimeout = 60;
  FClient->SetTransport(FTransport.get());
  FClient->Username = std::move(userName);
  FClient->Password = std::move(password);
}

Client::~Client() {
  // Destroys the simple client before the transport it was given, as the reverse member order
  // would as well.
  FClient.reset();
}

Variant Client::Call(const std::string& function, const TVariantArray& args) {
  return FClient->Request(QueryService, ServiceVersion, function, args);
}

TBytes Client::ResultBytes() {
  return FClient->ResultStream().Bytes();
}

TkbmTableContent Client::ResultTable() {
  const TBytes bytes = ResultBytes();
  // Decodes whatever the last Call returned; FFormat is used for nothing else.
  return FFormat->Decode(bytes);
}

std::string Client::FailureOf(const std::string& function, const TVariantArray& args) {
  // Only Exception is caught, so any other thrown type passes on to the test. A successful call
  // gives "".
  try {
    Call(function, args);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return testsupport::PollUntil(condition, limit);
}

}  // namespace core_test
