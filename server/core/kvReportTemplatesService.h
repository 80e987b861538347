// The report template file service: clients list, read and store report templates under the
// server's file service folder. The middleware's file service runs the file operations; this
// class gives the service its identity towards the middleware and decides what its two handlers
// grant.
#pragma once

#include <string>

#include "kbmMWFileService.h"

class TbmReportTemplateService : public TkbmMWFileService {
 public:
  // Built as every instance of the service is: both handlers bound, every operation asking the
  // authentication handler, statistics off, and the file pool of the program's data module
  // (none while there is no data module).
  explicit TbmReportTemplateService(TComponent* AOwner = nullptr);

  // The name the class would like to be registered under; the server registers it under its
  // own name "VORMEX_FILESERVICE", so clients never see this one.
  static std::string GetPrefServiceName() { return "BRIGHTMOOR_FILESERVICE"; }
  static std::string GetDescriptionAbstract() {
    return "Сервис обеспечиваете передачу шаблонов отчетов на клиента";
  }
  static TkbmMWServiceFlags GetFlags() { return {mwsfListed}; }

  // A caller whose token is the data module's file service token gets exactly reading and
  // writing; any other caller's Perm stays as it was. The file service asks this handler before
  // every operation, starting from nothing granted, and lists, inspects and reads only with
  // reading granted and stores only with writing granted; the server's account check comes
  // first.
  void kbmMWFileServiceAuthenticate(TObject* Sender, const TkbmMWClientIdentity& ClientIdent,
                                    TkbmMWAccessPermissions& Perm);
  // Every path, the empty one included, may be listed with its subfolders, inspected, read and
  // stored, also over an existing file; nothing may be deleted, renamed or have its times or
  // attributes changed.
  void kbmMWFileServiceFileAccess(TObject* Sender, const std::string& Path,
                                  TkbmMWFileAccessPermissions& AccessPermissions);
};
