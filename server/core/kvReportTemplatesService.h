// The report template file service: clients list, read and store report templates under the
// server's file service folder. The middleware's file service runs the file operations; this
// class gives the service its identity towards the middleware.
#pragma once

#include <string>

#include "kbmMWFileService.h"

class TbmReportTemplateService : public TkbmMWFileService {
 public:
  explicit TbmReportTemplateService(TComponent* AOwner = nullptr);

  // The name the class would like to be registered under; the server registers it under its
  // own name "VORMEX_FILESERVICE", so clients never see this one.
  static std::string GetPrefServiceName() { return "BRIGHTMOOR_FILESERVICE"; }
  static std::string GetDescriptionAbstract() {
    return "Сервис обеспечиваете передачу шаблонов отчетов на клиента";
  }
  static TkbmMWServiceFlags GetFlags() { return {mwsfListed}; }
};
