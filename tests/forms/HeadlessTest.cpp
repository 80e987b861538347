/*
 * Checks how errors are reported when no display can be reached. SetUp clears the variables that
 * name a platform or display and sets the application title. The tests then expect HandleException
 * and ShowErrorMessage each to print one "title: message" line on standard error, and Initialize
 * to throw an Exception that mentions "No display".
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Dialogs.h"
#include "Forms.h"
#include "System.h"

namespace {

// Without any display the program still reports its errors: on standard error.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
      unsetenv(name);
    // The title becomes the prefix of every line these tests expect on standard error.
    Application->SetTitle("Korvane Server");
  }
};

TEST_F(HeadlessTest, ErrorBoxGoesToStandardError) {
  testing::internal::CaptureStderr();
  try {
    throw Exception("Unable to write to /srv/Tarnwell.ini");
  } catch (...) {
    Application->HandleException(Application);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Korvane Server: Unable to write to /srv/Tarnwell.ini\n");
}

TEST_F(HeadlessTest, LastResortMessagesUseTheErrorBox) {
  testing::internal::CaptureStderr();
  ShowErrorMessage("Database down");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Korvane Server: Database down\n");
}

TEST_F(HeadlessTest, InitializeRaisesAClearError) {
  try {
    Application->Initialize();
    FAIL() << "Initialize without a display";
  } catch (const Exception& E) {
    EXPECT_NE(E.Message().find("No display"), std::string::npos) << E.Message();
  }
}

}  // namespace
