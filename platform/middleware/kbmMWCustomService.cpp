/*
 * Default service behaviour: a service that overrides nothing answers every function call by
 * raising the not-available exception, and its definition is a plain default-constructed one.
 */
#include "kbmMWCustomService.h"

#include "kbmMWServer.h"

TkbmMWCustomService::TkbmMWCustomService(TComponent* AOwner) : TDataModule(AOwner) {}

TkbmMWCustomService::~TkbmMWCustomService() = default;

std::unique_ptr<TkbmMWServiceDefinition> TkbmMWCustomService::CreateDefinition() {
  return std::make_unique<TkbmMWServiceDefinition>();
}

Variant TkbmMWCustomService::PerformFunction(const std::string& Func, const TkbmMWClientIdentity&,
                                             TVariantArray&) {
  // Never returns, because the helper always throws.
  kbmMWRaiseFunctionNotAvailable(Func);
}

void kbmMWRaiseFunctionNotAvailable(const std::string& Func) {
  throw EkbmMWException("Function '" + UpperCase(Func) + "' not available");
}
