#include "kbmMWFileService.h"

void TkbmMWFileServiceDefinition::SetBlockSize(int value) {
  if (value < 64)
    throw EkbmMWException("Invalid blocksize (min. 64 bytes)");
  FBlockSize = value;
}
