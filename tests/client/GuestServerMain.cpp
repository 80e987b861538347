// A guest server for tests of the real kiosk program: the middleware server on loopback with a
// guest service that knows one card. Prints "PORT <n>" once it listens and "CARD <text>" for
// every lookup; ends when its standard input closes.
#include <QBuffer>
#include <QImage>
#include <iostream>
#include <mutex>
#include <string>

#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWCustomService.h"
#include "kbmMWServer.h"
#include "kbmMWTCPIPIndyServerTransport.h"
#include "kbmMemTable.h"

namespace {

// The card of the known guest, and the colour of her photo that the test looks for on screen.
constexpr const char* kKnownCard = "456=78";
constexpr QRgb kPhotoColour = 0xFFFF00FF;

std::mutex gOutputLock;

TBytes Photo() {
  QImage image(320, 400, QImage::Format_RGB32);
  image.fill(kPhotoColour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 95);
  return TBytes(bytes.begin(), bytes.end());
}

class TGuestService : public TkbmMWSimpleService {
 public:
  using TkbmMWSimpleService::TkbmMWSimpleService;
  static std::string GetPrefServiceName() { return "VORMEX_QUERYSERVICE"; }

  Variant PerformFunction(const std::string& Func, const TkbmMWClientIdentity&,
                          TVariantArray& Args) override {
    if (Func != "GET_VIPCUSTOMERBYCARDDATA" || Args.size() != 1)
      kbmMWRaiseFunctionNotAvailable(Func);
    const std::string card = Args[0].AsString();
    TkbmTableContent content{{{"NAME", TFieldType::ftString, 100, false},
                              {"BENEFITNAME", TFieldType::ftString, 100, false},
                              {"ISVIP", TFieldType::ftInteger, 0, false},
                              {"PHOTO", TFieldType::ftBlob, 0, false}},
                             {}};
    if (card == kKnownCard) {
      content.Records.push_back({Variant(std::string("Иванова Мария Петровна")),
                                 Variant(std::string("Золотая карта, скидка 15%")), Variant(1),
                                 Variant(Photo())});
    }
    TkbmMemTable table(nullptr);
    table.LoadContent(std::move(content));
    TkbmMWBinaryStreamFormat format(nullptr);
    table.SaveToStreamViaFormat(*FResultStream, format);
    {
      std::lock_guard lock(gOutputLock);
      std::cout << "CARD " << card << std::endl;
    }
    return Variant(std::string("OK"));
  }
};

}  // namespace

int main() {
  TkbmMWServer server(nullptr);
  TkbmMWTCPIPIndyServerTransport transport(nullptr);
  server.RegisterServiceByName<TGuestService>("VORMEX_QUERYSERVICE", false);
  transport.Bindings[0].IP = "127.0.0.1";
  transport.StreamFormat = "ZIPPED";
  transport.VerifyTransfer = true;
  transport.SetServer(&server);
  server.SetActive(true);
  {
    std::lock_guard lock(gOutputLock);
    std::cout << "PORT " << transport.BoundPort(0) << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.SetActive(false);
  return 0;
}
