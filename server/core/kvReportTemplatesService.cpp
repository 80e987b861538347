#include "kvReportTemplatesService.h"

#include "udmKVServer.h"

TbmReportTemplateService::TbmReportTemplateService(TComponent* AOwner) : TkbmMWFileService(AOwner) {
  SetName("bmReportTemplateService");
  GatherStatistics = false;
  // The templates are guarded by the token: every operation asks the authentication handler.
  AuthenticateOperations = true;
  OnAuthenticate = [this](TObject* Sender, const TkbmMWClientIdentity& ClientIdent,
                          TkbmMWAccessPermissions& Perm) {
    kbmMWFileServiceAuthenticate(Sender, ClientIdent, Perm);
  };
  OnFileAccess = [this](TObject* Sender, const std::string& Path,
                        TkbmMWFileAccessPermissions& AccessPermissions) {
    kbmMWFileServiceFileAccess(Sender, Path, AccessPermissions);
  };
  // The host program sets the data module before it serves; its file pool lives as long as the
  // data module, which outlives serving.
  FilePool = dmKVServer != nullptr ? dmKVServer->kbmMWFilePool : nullptr;
}

void TbmReportTemplateService::kbmMWFileServiceAuthenticate(TObject* /*Sender*/,
                                                            const TkbmMWClientIdentity& ClientIdent,
                                                            TkbmMWAccessPermissions& Perm) {
  if (dmKVServer != nullptr && dmKVServer->IsFileServiceToken(ClientIdent.Token))
    Perm = {mwapRead, mwapWrite};
}

void TbmReportTemplateService::kbmMWFileServiceFileAccess(
    TObject* /*Sender*/, const std::string& /*Path*/,
    TkbmMWFileAccessPermissions& AccessPermissions) {
  AccessPermissions = {mwfapList, mwfapGet, mwfapPut, mwfapOverwrite, mwfapSubDirs, mwfapStatus};
}
