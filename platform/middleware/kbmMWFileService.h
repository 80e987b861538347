// The file service's definition and file pool settings, and the base of file service classes.
#pragma once

#include <memory>
#include <string>

#include "kbmMWCustomService.h"
#include "kbmMWServer.h"

// The definition a file service class registers with: where its files live and how they travel.
class TkbmMWFileServiceDefinition : public TkbmMWServiceDefinition {
 public:
  std::string RootPath;
  int BlockSize() const { return FBlockSize; }
  // Bytes per transfer piece; under 64 raises "Invalid blocksize (min. 64 bytes)".
  void SetBlockSize(int value);
  bool ListAttributesOptional = false;
  int ListAttributes = 49;     // read-only, directory and archive
  int StorageAttributes = 32;  // archive; kept, not applied to stored files

 private:
  int FBlockSize = 8192;
};

// Settings of the pool of open files the file service shares between its instances.
class TkbmMWFilePool : public TComponent {
 public:
  explicit TkbmMWFilePool(TComponent* AOwner) : TComponent(AOwner) {}

  int MaxAge = 60;           // seconds an unused open file is kept
  int GarbageInterval = 15;  // seconds between collection runs
  bool GarbageCollection = true;
  bool AutoCreateDirectories = true;
};

// Base of file service classes: registers with a TkbmMWFileServiceDefinition.
class TkbmMWFileService : public TkbmMWSimpleService {
 public:
  explicit TkbmMWFileService(TComponent* AOwner = nullptr) : TkbmMWSimpleService(AOwner) {}

  static std::string GetPrefServiceName() { return "KBMMW_FILE"; }
  static std::string GetDescriptionAbstract() { return "File service"; }
  static std::unique_ptr<TkbmMWServiceDefinition> CreateDefinition() {
    return std::make_unique<TkbmMWFileServiceDefinition>();
  }

  TkbmMWFilePool* FilePool = nullptr;
};
