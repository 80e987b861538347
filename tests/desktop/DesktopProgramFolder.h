// The desktop program in a folder of its own, with a settings file that names a fresh copy of the
// venue's database (opened embedded) followed by whatever further settings a test gives.
#pragma once

#include <string>

#include <QImage>
#include <QRect>

#include "FirebirdTestSupport.h"
#include "TestDisplay.h"
#include "TestFolders.h"
#include "TestProcess.h"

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

// The program's window on the display, once it is there; 0 when the program ended first or the
// window never opened.
inline unsigned long AwaitServerWindow(testsupport::XDisplay& display,
                                       testsupport::ChildProcess& program) {
  unsigned long window = 0;
  testsupport::PollUntil([&] {
    window = display.FindWindow("PallwickServer");
    return window != 0 || !program.Running();
  });
  return window;
}

// Clicks the start button, which lies at (8, 8), 226 x 106, in the window's client area, once the
// window is painted (the button stands out from the window's background). Returns the window as
// it looked before the click, a null image when it was never painted (then nothing is clicked).
inline QImage PressStartWhenPainted(testsupport::XDisplay& display, unsigned long window) {
  const QRect client = display.ClientRect(window);
  QImage ready;
  if (!testsupport::PollUntil([&] {
        ready = display.Grab(window);
        return !ready.isNull() && ready.pixel(2, 2) != ready.pixel(8 + 113, 8 + 53);
      }))
    return QImage();
  display.Click(client.x() + 8 + 113, client.y() + 8 + 53);
  return ready;
}
