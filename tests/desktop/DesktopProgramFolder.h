// The desktop program in a folder of its own, with a settings file that names a fresh copy of the
// venue's database (opened embedded) followed by whatever further settings a test gives.
#pragma once

#include <string>

#include "FirebirdTestSupport.h"
#include "TestFolders.h"

class DesktopProgramFolder {
 public:
  explicit DesktopProgramFolder(const std::string& moreSettings = "")
      : FFolder(TARNWELL_DESKTOP_PROGRAM, "TarnwellApplication") {
    FFolder.WriteFile("Tarnwell.ini",
                      "[Connection]\nDBName=" + FDatabase.Path() + "\n" + moreSettings);
  }
  const std::string& Program() const { return FFolder.Program(); }
  std::string SettingsFile() const { return FFolder.File("Tarnwell.ini"); }

 private:
  testsupport::TestDatabaseCopy FDatabase;
  testsupport::TestProgramFolder FFolder;
};
