// ReadSettings and WriteSettings of the server data module: the settings file "Tarnwell.ini"
// beside the program, read into the components and fields and written back with the values in
// force, each in its own order.
#include <cstdint>
#include <string>

#include "IniFiles.h"
#include "kbmMWFIBConnectionPool.h"
#include "kbmMWLoadBalancer.h"
#include "kbmMWServer.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "pFIBDatabase.h"
#include "uStr.h"
#include "uTools.h"
#include "udmKVServer.h"

namespace {

// Defaults of keys whose receiver has no value of its own to fall back on.
constexpr const char* DefaultDatabaseName = "C:\\base\\test.fdb";
constexpr std::int32_t DefaultCollectServiceInterval = 600;
constexpr std::int32_t DefaultFileServiceBlockSize = 8192;

// Ports are 16-bit: the integer read is kept as its low 16 bits (modulo 65536), no error.
int LowSixteenBits(std::int32_t value) {
  return static_cast<std::uint16_t>(value);
}

void ReadBinding(const TIniFile& ini, const char* section, TkbmMWBinding& binding) {
  binding.ClientPortMax =
      LowSixteenBits(ini.ReadInteger(section, "ClientPortMax", binding.ClientPortMax));
  binding.ClientPortMin =
      LowSixteenBits(ini.ReadInteger(section, "ClientPortMin", binding.ClientPortMin));
  binding.IP = ini.ReadString(section, "IP", binding.IP);
  binding.Port = LowSixteenBits(ini.ReadInteger(section, "Port", binding.Port));
}

void WriteBinding(TIniFile& ini, const char* section, const TkbmMWBinding& binding) {
  ini.WriteInteger(section, "ClientPortMax", binding.ClientPortMax);
  ini.WriteInteger(section, "ClientPortMin", binding.ClientPortMin);
  ini.WriteString(section, "IP", binding.IP);
  ini.WriteInteger(section, "Port", binding.Port);
}

}  // namespace

void TdmKVServer::ReadSettings() {
  TIniFile ini(GetIniFileName());
  ReadConnectionSettings(pFIBDatabase, &ini);
  // The same key again, under its other spelling and with a default of its own: this read
  // decides the database name.
  pFIBDatabase->SetDBName(ini.ReadString("Connection", "DBNAME", DefaultDatabaseName));

  ReadBinding(ini, "Transport", kbmMWTCPIPIndyServerTransport->Bindings.at(0));
  ReadBinding(ini, "LoadBalancingTransport", LoadBalancingTransport->Bindings.at(0));

  kbmMWServer->GarbageInterval =
      ini.ReadInteger("Server", "GarbageInterval", kbmMWServer->GarbageInterval);
  kbmMWServer->ShutdownWait = ini.ReadInteger("Server", "ShutdownWait", kbmMWServer->ShutdownWait);
  kbmMWServer->SetUniqueIdentifier(
      ini.ReadString("Server", "UniqueIdentifier", kbmMWServer->UniqueIdentifier()));
  FCollectServiceInterval =
      ini.ReadInteger("Server", "CollectServiceInterval", DefaultCollectServiceInterval);

  FMaxServiceInstances =
      ini.ReadInteger("LoadBalancing", "MaxServiceInstances", FMaxServiceInstances);
  kbmMWBestFitLoadBalancer->ServerProbeInterval = ini.ReadInteger(
      "LoadBalancing", "ServerProbeInterval", kbmMWBestFitLoadBalancer->ServerProbeInterval);

  FileServiceRootPath = ini.ReadString("FileService", "FileServiceRootPath", GetFilesPath());
  FileServiceBlockSize =
      ini.ReadInteger("FileService", "FileServiceBlockSize", DefaultFileServiceBlockSize);

  FAuthUserName = ini.ReadString("Authentication", "UserName", FAuthUserName);
  FAuthPassword = ini.ReadString("Authentication", "Password", FAuthPassword);
  FileServiceToken = ini.ReadString("Authentication", "FileServiceToken", FileServiceToken);
}

void TdmKVServer::WriteSettings() {
  TIniFile ini(GetIniFileName());
  // The file holds passwords: a file that this write creates is for its owner's eyes only.
  ini.SetOwnerOnly(true);

  WriteBinding(ini, "Transport", kbmMWTCPIPIndyServerTransport->Bindings.at(0));
  WriteBinding(ini, "LoadBalancingTransport", LoadBalancingTransport->Bindings.at(0));

  ini.WriteInteger("LoadBalancing", "MaxServiceInstances", FMaxServiceInstances);
  ini.WriteInteger("LoadBalancing", "ServerProbeInterval",
                   kbmMWBestFitLoadBalancer->ServerProbeInterval);

  ini.WriteInteger("Server", "GarbageInterval", kbmMWServer->GarbageInterval);
  ini.WriteInteger("Server", "ShutdownWait", kbmMWServer->ShutdownWait);
  ini.WriteString("Server", "UniqueIdentifier", kbmMWServer->UniqueIdentifier());
  ini.WriteInteger("Server", "CollectServiceInterval", FCollectServiceInterval);

  // Written from the read pool only, and never read back.
  ini.WriteInteger("ConnectionPool", "ConnectionInactivityTimeout",
                   PoolRead->ConnectionInactivityTimeout);
  ini.WriteInteger("ConnectionPool", "MinConnections", PoolRead->MinConnections);
  ini.WriteInteger("ConnectionPool", "MaxConnections", PoolRead->MaxConnections);
  ini.WriteInteger("ConnectionPool", "GarbageInterval", PoolRead->GarbageInterval);

  WriteConnectionSettings(pFIBDatabase, &ini);

  ini.WriteString("FileService", "FileServiceRootPath", FileServiceRootPath);
  ini.WriteInteger("FileService", "FileServiceBlockSize", FileServiceBlockSize);

  ini.WriteString("Authentication", "UserName", FAuthUserName);
  ini.WriteString("Authentication", "Password", FAuthPassword);
  ini.WriteString("Authentication", "FileServiceToken", FileServiceToken);

  ini.UpdateFile();
}
