// Service base classes. The server creates instances of a registered service class on demand,
// hands each request to one idle instance and frees instances that stay idle.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Classes.h"
#include "Variants.h"
#include "kbmMWGlobal.h"
#include "kbmMWMessage.h"

class TkbmMWServer;
class TkbmMWServiceDefinition;

// The service's own authentication: consulted before each request of a service whose flags
// hold mwsfRunRequireAuth; the request runs only when Perm then holds mwapExecute.
using TkbmMWOnAuthenticate = std::function<void(
    TObject* Sender, const TkbmMWClientIdentity& ClientIdent, TkbmMWAccessPermissions& Perm)>;

// A request that a service refuses for its caller's identity (a wrong token, say). The caller
// gets the message like any failure; the server counts and delays the refusal per peer address as
// it does a refused login. Operation names what was refused, for the log: never what the caller
// sent.
class EkbmMWIdentityRefused : public EkbmMWException {
 public:
  EkbmMWIdentityRefused(const std::string& message, std::string operation)
      : EkbmMWException(message), FOperation(std::move(operation)) {}
  const std::string& Operation() const { return FOperation; }

 private:
  std::string FOperation;
};

class TkbmMWCustomService : public TDataModule {
 public:
  explicit TkbmMWCustomService(TComponent* AOwner = nullptr);
  ~TkbmMWCustomService() override;

  // Class-level description read by the server when the class is registered. A descendant
  // hides them with its own static functions of the same names.
  static std::string GetPrefServiceName() { return ""; }
  static std::string GetVersion() { return "kbmMW_1.0"; }
  static std::string GetDescriptionAbstract() { return ""; }
  static TkbmMWServiceFlags GetFlags() { return {mwsfListed}; }
  static std::unique_ptr<TkbmMWServiceDefinition> CreateDefinition();

  // The request handler: the function's answer. The default knows no function.
  virtual Variant PerformFunction(const std::string& Func, const TkbmMWClientIdentity& ClientIdent,
                                  TVariantArray& Args);

  bool GatherStatistics = false;
  TkbmMWOnAuthenticate OnAuthenticate;

  // The server and definition this instance serves; set by the server when it creates it.
  TkbmMWServer* Server() const { return FServer; }
  TkbmMWServiceDefinition* Definition() const { return FDefinition; }
  void AttachTo(TkbmMWServer* server, TkbmMWServiceDefinition* definition) {
    FServer = server;
    FDefinition = definition;
  }
  // Points FResultStream at the reply of the request being served (nullptr between requests).
  void SetResultStream(TMemoryStream* stream) { FResultStream = stream; }

 protected:
  // Data returned with the answer of the current request.
  TMemoryStream* FResultStream = nullptr;

 private:
  TkbmMWServer* FServer = nullptr;
  TkbmMWServiceDefinition* FDefinition = nullptr;
};

class TkbmMWSimpleService : public TkbmMWCustomService {
 public:
  using TkbmMWCustomService::TkbmMWCustomService;
};

// "Function '<NAME>' not available", the name in upper case.
[[noreturn]] void kbmMWRaiseFunctionNotAvailable(const std::string& Func);
