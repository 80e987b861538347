// SQL logger settings of a database component. This layer writes no SQL log: the component holds
// its settings for the components that refer to it, and logging stays off.
#pragma once

#include <string>

#include "Classes.h"

class TFIBSQLLogger : public TComponent {
 public:
  explicit TFIBSQLLogger(TComponent* AOwner) : TComponent(AOwner) {}

  const std::string& ApplicationID() const { return FApplicationID; }
  void SetApplicationID(std::string value) { FApplicationID = std::move(value); }
  bool ForceSaveLog() const { return FForceSaveLog; }
  void SetForceSaveLog(bool value) { FForceSaveLog = value; }
  bool ActiveLogging() const { return FActiveLogging; }
  void SetActiveLogging(bool value) { FActiveLogging = value; }

 private:
  std::string FApplicationID;
  bool FForceSaveLog = false;
  bool FActiveLogging = false;
};
