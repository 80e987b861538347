// The simple client: calls a function of a service through its transport and keeps the data
// returned with the answer in ResultStream.
#pragma once

#include <string>

#include "Classes.h"
#include "Variants.h"
#include "kbmMWMessage.h"
#include "kbmMWTCPIPIndyClientTransport.h"

class TkbmMWSimpleClient : public TComponent {
 public:
  explicit TkbmMWSimpleClient(TComponent* AOwner);
  ~TkbmMWSimpleClient() override;

  TkbmMWTCPIPIndyClientTransport* Transport() const { return FTransport; }
  void SetTransport(TkbmMWTCPIPIndyClientTransport* value);

  std::string Username;
  std::string Password;
  std::string Token;

  // Sends the request and returns the function's answer; the returned data is left in
  // ResultStream, positioned at its start. A failed call raises with the failure's message.
  Variant Request(const std::string& service, const std::string& version,
                  const std::string& function, const TVariantArray& args);

  TMemoryStream& ResultStream() { return FResultStream; }

  void Notification(TComponent* AComponent, bool removing) override;

 private:
  TkbmMWTCPIPIndyClientTransport* FTransport = nullptr;
  TMemoryStream FResultStream;
};
