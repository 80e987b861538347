/*
 * Tests the Application object's message loop on top of Qt: the default title, Run showing the
 * main form and ending with it, WM_QUIT and Terminate, exceptions inside the loop, main-window
 * hooks, and how SIGHUP, SIGTERM and SIGINT reach the application. Every test starts with
 * Application->Initialize and ends with DestroyComponents, so no form created by one test reaches
 * the next. Work that must happen while Run is looping is queued with QTimer::singleShot(0, ...),
 * which runs it once the loop takes events.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <thread>

#include "Forms.h"
#include "FormsTestSupport.h"
#include "StdCtrls.h"

using forms_test::MessageBoxAnswerer;
using forms_test::WaitFor;

namespace {

// Gives the main form a fixed component name, so FindComponent can find it after Run.
class TMainForm : public TForm {
 public:
  explicit TMainForm(TComponent* AOwner) : TForm(AOwner) {
    SetName("frmMain");
    SetCaption("PallwickServer");
  }
};

// Records the messages it sees and answers true for one message number.
class THookRecorder : public TObject {
 public:
  // log is held by reference and must outlive the recorder; handles is the one message number that
  // Hook claims.
  THookRecorder(std::vector<std::string>& log, std::string name, UINT handles)
      : FLog(log), FName(std::move(name)), FHandles(handles) {}

  // Logs the name, the message number and the result the message had on arrival, then sets the
  // result to 7 for every message, claimed or not.
  bool Hook(TMessage& Message) {
    FLog.push_back(FName + ":" + std::to_string(Message.Msg) + ":" +
                   std::to_string(Message.Result));
    Message.Result = 7;
    return Message.Msg == FHandles;
  }
  // Never hooked; it only builds a TWindowHook with the same object but another method, to show
  // that unhooking matches the method as well.
  bool Other(TMessage&) { return false; }

 private:
  std::vector<std::string>& FLog;
  std::string FName;
  UINT FHandles;
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { Application->Initialize(); }
  void TearDown() override { Application->DestroyComponents(); }
};

TEST_F(ApplicationTest, TitleDefaultsToTheProgramName) {
  // Without SetTitle, the title is the name of the test executable.
  EXPECT_EQ(Application->Title(), "test_forms_application");
  Application->SetTitle("Korvane Server");
  EXPECT_EQ(Application->Title(), "Korvane Server");
}

TEST_F(ApplicationTest, RunShowsTheMainFormAndEndsWhenItCloses) {
  TMainForm* form = nullptr;
  Application->CreateForm(form);
  bool visibleWhileRunning = false;
  // This runs inside Run's loop, so the form must already be visible there, and closing the main
  // form ends the loop.
  QTimer::singleShot(0, [&] {
    visibleWhileRunning = form->Widget()->isVisible();
    form->Close();
  });
  Application->Run();
  EXPECT_TRUE(visibleWhileRunning);
  EXPECT_TRUE(Application->Terminated());
  EXPECT_FALSE(form->Visible());
}

TEST_F(ApplicationTest, ShowMainFormOffLeavesTheMainFormHidden) {
  TMainForm* form = nullptr;
  Application->CreateForm(form);
  Application->SetShowMainForm(false);
  bool visible = true;
  QTimer::singleShot(0, [&] {
    visible = form->Widget()->isVisible();
    // With ShowMainForm off nothing closes the form, so Terminate ends the loop.
    Application->Terminate();
  });
  Application->Run();
  EXPECT_FALSE(visible);
}

TEST_F(ApplicationTest, WMQuitPostedFromAnotherThreadEndsTheLoop) {
  // The other thread puts WM_QUIT in the application's queue; HandleMessage takes one message at a
  // time until the loop marks itself terminated.
  std::thread poster([] { PostMessageW(Application->Handle(), WM_QUIT, 0, 0); });
  while (!Application->Terminated())
    Application->HandleMessage();
  poster.join();
  EXPECT_TRUE(Application->Terminated());
}

TEST_F(ApplicationTest, TerminateTakesEffectWhenTheLoopTakesTheMessage) {
  // Terminate only posts a request, and Terminated turns true once ProcessMessages takes it.
  Application->Terminate();
  EXPECT_FALSE(Application->Terminated());
  Application->ProcessMessages();
  EXPECT_TRUE(Application->Terminated());
}

TEST_F(ApplicationTest, AnExceptionInRunsLoopIsHandledAndTheLoopGoesOn) {
  MessageBoxAnswerer answerer;
  Application->SetTitle("Korvane Server");
  TMainForm* form = nullptr;
  Application->CreateForm(form);
  auto* button = new TButton(form);
  button->SetParent(form);
  // The throw escapes the click while Run is looping; the loop shows one error box with the
  // message and goes on to the next queued call, which closes the form.
  button->OnClick = [](TObject*) { throw Exception("port 3005 in use"); };
  QTimer::singleShot(0, [&] { button->Click(); });
  QTimer::singleShot(0, [&] { form->Close(); });
  Application->Run();
  ASSERT_EQ(answerer.Boxes().size(), 1u);
  EXPECT_EQ(answerer.Boxes()[0].Text, "port 3005 in use");
}

TEST_F(ApplicationTest, HooksRunInOrderBeforeTheWindowAndTheFirstTrueEndsIt) {
  std::vector<std::string> log;
  THookRecorder first(log, "first", 1000);
  THookRecorder second(log, "second", WM_USER);
  Application->HookMainWindow(TWindowHook(&first, &THookRecorder::Hook));
  Application->HookMainWindow(TWindowHook(&second, &THookRecorder::Hook));

  // WM_USER is 1024. Hooks run in the order they were added, so first passes on it and second,
  // seeing the 7 that first left, claims it. Both sends return the 7 the hooks set.
  EXPECT_EQ(SendMessageW(Application->Handle(), WM_USER, 0, 0), 7);
  EXPECT_EQ(SendMessageW(Application->Handle(), 1000, 0, 0), 7);
  // Each message starts with result 0; the second hook never sees the one the first handled.
  EXPECT_EQ(log, (std::vector<std::string>{"first:1024:0", "second:1024:7", "first:1000:0"}));

  log.clear();
  // The first unhook names a method that was never hooked and removes nothing; the other two
  // remove both hooks, so the next message reaches no hook.
  Application->UnhookMainWindow(TWindowHook(&first, &THookRecorder::Other));  // not hooked
  Application->UnhookMainWindow(TWindowHook(&second, &THookRecorder::Hook));
  Application->UnhookMainWindow(TWindowHook(&first, &THookRecorder::Hook));
  SendMessageW(Application->Handle(), WM_USER, 0, 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(ApplicationTest, EndSessionTerminatesUnlessAHookHandlesIt) {
  std::vector<std::string> log;
  THookRecorder swallow(log, "swallow", WM_ENDSESSION);
  Application->HookMainWindow(TWindowHook(&swallow, &THookRecorder::Hook));
  // The hook claims WM_ENDSESSION, so the application does not terminate.
  SendMessageW(Application->Handle(), WM_ENDSESSION, 1, 0);
  Application->ProcessMessages();
  EXPECT_FALSE(Application->Terminated());
  EXPECT_EQ(log.size(), 1u);

  Application->UnhookMainWindow(TWindowHook(&swallow, &THookRecorder::Hook));
  SendMessageW(Application->Handle(), WM_ENDSESSION, 1, 0);
  // Once the hook is removed, the same message terminates the application; the effect comes
  // through the loop, so WaitFor waits for it.
  ASSERT_TRUE(WaitFor([] { return Application->Terminated(); }));
}

TEST_F(ApplicationTest, HangupSignalReachesTheHooksAsEndSession) {
  std::vector<std::string> log;
  THookRecorder swallow(log, "swallow", WM_ENDSESSION);
  Application->HookMainWindow(TWindowHook(&swallow, &THookRecorder::Hook));
  // SIGHUP reaches the hooks as WM_ENDSESSION, message 22, with result 0; because the hook claims
  // it, the application keeps running.
  raise(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return !log.empty(); }));
  EXPECT_EQ(log.front(), "swallow:22:0");
  Application->ProcessMessages();
  EXPECT_FALSE(Application->Terminated());
  // Removes the hook before swallow goes out of scope.
  Application->UnhookMainWindow(TWindowHook(&swallow, &THookRecorder::Hook));
}

// A stop request (SIGTERM from a service manager or kill, SIGINT from the terminal) ends the
// application's loop as closing the main form does: Run returns and the program goes on to its
// end in order, with every component still there. It is no session end: a hook that swallows
// WM_ENDSESSION does not see it and cannot keep it from ending the loop.
class StopSignalTest : public ApplicationTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, EndsRunAndLeavesTheComponentsToTheProgramsEnd) {
  TMainForm* form = nullptr;
  Application->CreateForm(form);
  std::vector<std::string> log;
  THookRecorder swallow(log, "swallow", WM_ENDSESSION);
  Application->HookMainWindow(TWindowHook(&swallow, &THookRecorder::Hook));
  ASSERT_FALSE(Application->Terminated());
  bool raisedWhileRunning = false;
  QTimer::singleShot(0, [&] {
    raisedWhileRunning = form->Widget()->isVisible();
    // The signal is raised while Run is looping and the form is showing.
    raise(GetParam());
  });
  Application->Run();
  Application->UnhookMainWindow(TWindowHook(&swallow, &THookRecorder::Hook));
  EXPECT_TRUE(raisedWhileRunning);
  EXPECT_TRUE(Application->Terminated());
  // The hook never saw WM_ENDSESSION, and the main form is still registered after Run.
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(Application->MainForm(), form);
  EXPECT_EQ(Application->FindComponent("frmMain"), form);
}

// A library used from an event handler may take the stop signals (the database client library
// does at its first attachment, when the server is started from its button); its handler says so
// and calls the one it replaced. The application takes them back once the handler has run.
volatile std::sig_atomic_t gLibraryHandlerRan = 0;
struct sigaction gReplacedByLibrary {};

// Acts like a library's handler: it records that it ran and chains to the handler it replaced,
// unless that was the default or ignore disposition.
extern "C" void LibraryStopHandler(int signal) {
  gLibraryHandlerRan = 1;
  if (gReplacedByLibrary.sa_handler != SIG_DFL && gReplacedByLibrary.sa_handler != SIG_IGN)
    gReplacedByLibrary.sa_handler(signal);
}

TEST_P(StopSignalTest, AStopSignalTakenByALibraryInAnEventHandlerStillEndsRun) {
  TMainForm* form = nullptr;
  Application->CreateForm(form);
  gLibraryHandlerRan = 0;
  QTimer::singleShot(0, [&] {
    RunEventHandler(form, [this] {
      // Inside the event handler LibraryStopHandler takes the signal, and the application's
      // handler is saved in gReplacedByLibrary.
      struct sigaction library {};
      library.sa_handler = LibraryStopHandler;
      sigemptyset(&library.sa_mask);
      sigaction(GetParam(), &library, &gReplacedByLibrary);
    });
    raise(GetParam());
  });
  Application->Run();
  EXPECT_TRUE(Application->Terminated());
  // The application reinstalled its own handler when the event handler returned, so the raise
  // after it never reaches LibraryStopHandler and still ends Run.
  EXPECT_EQ(gLibraryHandlerRan, 0);
}

// Runs each StopSignalTest test once for SIGTERM and once for SIGINT, named Term and Int.
INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST_F(ApplicationTest, PostingToAWindowThatIsGoneFails) {
  EXPECT_NE(IsWindow(Application->Handle()), 0);
  // The application's own handle is a live window, while a handle that names no window makes
  // PostMessageW report failure with 0.
  EXPECT_EQ(PostMessageW(reinterpret_cast<HWND>(std::uintptr_t{0xdead}), WM_USER, 0, 0), 0);
}

}  // namespace
