/*
 * Sends one function call to a service and hands back its result. The request is built from the
 * arguments and the client's credentials, encoded, sent through the transport, and the answer is
 * decoded. A failed answer raises its message, and a good one leaves its data in ResultStream. The
 * client follows its transport by free notification, so a transport that is freed is dropped
 * rather than kept.
 */
#include "kbmMWSimpleClient.h"

TkbmMWSimpleClient::TkbmMWSimpleClient(TComponent* AOwner) : TComponent(AOwner) {}

TkbmMWSimpleClient::~TkbmMWSimpleClient() {
  SetTransport(nullptr);
}

// The old transport is unhooked before the new one is taken. The destructor passes nullptr here so
// that no transport keeps a notification link to a freed client.
void TkbmMWSimpleClient::SetTransport(TkbmMWTCPIPIndyClientTransport* value) {
  if (FTransport != nullptr)
    FTransport->RemoveFreeNotification(this);
  FTransport = value;
  if (FTransport != nullptr)
    FTransport->FreeNotification(this);
}

void TkbmMWSimpleClient::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  if (removing && AComponent == FTransport)
    FTransport = nullptr;
}

Variant TkbmMWSimpleClient::Request(const std::string& service, const std::string& version,
                                    const std::string& function, const TVariantArray& args) {
  if (FTransport == nullptr)
    throw EkbmMWException("No transport assigned to the client");
  // Cleared before the call so that a request that raises leaves an empty ResultStream, not the
  // previous answer's data.
  FResultStream.Clear();
  TkbmMWRequest request;
  request.Service = service;
  request.ServiceVersion = version;
  request.Function = function;
  request.ClientIdent = TkbmMWClientIdentity{Username, Password, Token};
  request.Args = args;
  TkbmMWAnswer answer = DecodeAnswer(FTransport->Request(EncodeRequest(request)));
  if (!answer.Ok)
    throw EkbmMWException(answer.ErrorMessage);
  FResultStream.SetBytes(std::move(answer.ResultStream));
  return answer.Result;
}
