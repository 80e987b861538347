// Runs the kiosk tests inside the application object, as the program runs; offscreen unless the
// environment names a platform.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include "Forms.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  Application->Initialize();
  return RUN_ALL_TESTS();
}
