// What the guest lookup benchmarks share (library tw_benchsupport): the card's guest with a large
// photo, the lookup called directly on a kept-open attachment, a kiosk's client, and the server
// core serving in the measuring process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "CoreTestSupport.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "pFIBDatabase.h"
#include "pFIBQuery.h"

class TdmKVServer;

namespace bench {

// The size of the photo PutLargePhoto stores unless told otherwise.
inline constexpr std::size_t kPhotoSize = 200 * 1024;

// Sets a database's name and login; the database is closed when it is called.
using DatabaseSetup = std::function<void(TpFIBDatabase&)>;

// Gives the guest of the VIP card a photo of size random bytes (the same bytes every run): as
// incompressible as a JPEG.
void PutLargePhoto(const DatabaseSetup& setup, std::size_t size = kPhotoSize);

// The guest lookup's stored procedure on a kept-open attachment, as the server core calls it.
class DirectLookup {
 public:
  explicit DirectLookup(const DatabaseSetup& setup);
  // Runs the procedure and fetches every row with its photo; the photo bytes fetched.
  std::size_t Lookup(const std::string& card);

 private:
  TpFIBDatabase FDatabase{nullptr};
  TpFIBTransaction FTransaction{nullptr};
  TpFIBQuery FQuery{nullptr};
};

// One kiosk: a simple client on its own TCP transport.
class Kiosk {
 public:
  Kiosk(const std::string& host, int port, const std::string& format, const std::string& user,
        const std::string& password);
  // A kiosk of a server on this machine, with the account the server accepts by default.
  Kiosk(int port, const std::string& format);

  // The guest lookup's answer; the result set stays in ResultStream().
  std::string Lookup(const std::string& card);
  // A lookup that must succeed; the size of the returned result set.
  std::size_t CheckedLookup(const std::string& card);
  TMemoryStream& ResultStream() { return FClient.ResultStream(); }

 private:
  TkbmMWTCPIPIndyClientTransport FTransport{nullptr};
  TkbmMWSimpleClient FClient{nullptr};
};

// The server core serving in this process, its settings file in a program folder of its own:
// both transports on loopback ports the system chooses, the database databaseName; extra is
// appended to the settings as it stands.
class ServingCore {
 public:
  explicit ServingCore(const std::string& databaseName, const std::string& extraSettings = "");
  // The same on a database of a Firebird server, with that server's login (and any further
  // lines of the attachment's parameters, such as "config=WireCrypt=Disabled").
  ServingCore(const std::string& databaseName, const std::string& user, const std::string& password,
              const std::string& extraDatabaseParams);
  ServingCore(const ServingCore&) = delete;
  ServingCore& operator=(const ServingCore&) = delete;
  ~ServingCore();

  // The port of the transport that speaks the stream format: the load-balancing transport for
  // "ZIPPED", the main transport for "STANDARD".
  int Port(const std::string& format) const;

 private:
  core_test::ProgramFolderScope FFolder;
  std::unique_ptr<TdmKVServer> FModule;
};

}  // namespace bench
