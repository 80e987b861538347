#include "kvReportTemplatesService.h"

TbmReportTemplateService::TbmReportTemplateService(TComponent* AOwner) : TkbmMWFileService(AOwner) {
  SetName("bmReportTemplateService");
  GatherStatistics = false;
}
