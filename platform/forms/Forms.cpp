#include "Forms.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Dialogs.h"
#include "FormsQt.h"
#include "System.h"

using forms_detail::FromQString;
using forms_detail::ToQString;

namespace forms_detail {

namespace {

const QEvent::Type kCallEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// A call queued onto the main thread.
class CallEvent : public QEvent {
 public:
  explicit CallEvent(std::function<void()> call) : QEvent(kCallEventType), Call(std::move(call)) {}
  std::function<void()> Call;
};

class CallReceiver : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() != kCallEventType)
      return QObject::event(event);
    static_cast<CallEvent*>(event)->Call();
    return true;
  }
};

// Where calls for the main thread go. Other threads post under the lock; the host clears the
// receiver under the same lock before it deletes it.
struct PostTarget {
  std::mutex Mutex;
  QObject* Receiver = nullptr;
};

// The Qt application. Key presses pass the key preview of their window's form first.
class QtApplication : public QApplication {
 public:
  QtApplication(int& argc, char** argv) : QApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && receiver->isWidgetType())
      return NotifyKeyPress(static_cast<QWidget*>(receiver), static_cast<QKeyEvent*>(event));
    return QApplication::notify(receiver, event);
  }

 private:
  bool NotifyKeyPress(QWidget* receiver, QKeyEvent* event) {
    auto* form = dynamic_cast<TForm*>(ControlOf(receiver->window()));
    const QString text = event->text();
    // Tab and Backtab move the focus; they type nothing a form could preview.
    const bool typesCharacter =
        text.size() == 1 && event->key() != Qt::Key_Tab && event->key() != Qt::Key_Backtab;
    if (form == nullptr || !typesCharacter)
      return QApplication::notify(receiver, event);
    const char16_t typed = text.at(0).unicode();
    const char16_t key = form->PreviewKey(typed, receiver == form->Widget());
    if (key == 0) {
      event->accept();
      return true;
    }
    if (key == typed)
      return QApplication::notify(receiver, event);
    QKeyEvent changed(event->type(), event->key(), event->modifiers(), QString(QChar(key)),
                      event->isAutoRepeat(), static_cast<quint16>(event->count()));
    return QApplication::notify(receiver, &changed);
  }
};

// The signals the application takes reach the main thread through this pipe: the handler only
// writes the signal's number as one byte.
int gSignalPipe[2] = {-1, -1};

extern "C" void OnApplicationSignal(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] const auto written = write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

void CatchSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = OnApplicationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Whether the application's message loop runs now; main thread only.
bool gInMessageLoop = false;

bool EnvironmentNames(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// A program started outside a desktop session (a service, under xvfb-run, over ssh) has no
// runtime folder named, and Qt warns of it at every start. Such a program gets the folder Qt
// would fall back to, "runtime-<user id>" in the temporary folder, made owner-only; a folder of
// that name that belongs to someone else or is open to others is left to Qt's own warning.
void ProvideRuntimeFolder() {
  if (EnvironmentNames("XDG_RUNTIME_DIR"))
    return;
  const std::string parent = EnvironmentNames("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  const std::string folder = parent + "/runtime-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return;
  struct stat status {};
  if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != getuid() || (status.st_mode & 077) != 0)
    return;
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace

// The Qt side of the application object: the Qt application, the application window and the
// session-end watch. Lives on the main thread.
class ApplicationHost {
 public:
  explicit ApplicationHost(TApplication& owner) : FOwner(owner) {}

  ~ApplicationHost() { Release(); }

  // Gives up the application window and Qt; only the program's end does this.
  void Release() {
    if (FHandle != nullptr)
      DeallocateHWnd(FHandle);
    FHandle = nullptr;
    if (FPostTarget) {
      std::lock_guard lock(FPostTarget->Mutex);
      FPostTarget->Receiver = nullptr;
    }
    FSignalNotifier.reset();
    FReceiver.reset();
    // The Qt application itself stays until the process is gone: at the program's end Qt has
    // already destroyed objects of its own that the application would destroy again.
    [[maybe_unused]] static QtApplication* kept = nullptr;
    if (FQt)
      kept = FQt.release();
  }

  QApplication* EnsureQt() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
      return existing;
    if (!DisplayAvailable())
      throw Exception("No display to show windows on: set DISPLAY or QT_QPA_PLATFORM");
    ProvideRuntimeFolder();
    static std::string programName = ProgramPath();
    static char* argv[] = {programName.data(), nullptr};
    static int argc = 1;
    FQt = std::make_unique<QtApplication>(argc, argv);
    FQt->setQuitOnLastWindowClosed(false);
    // The program's end frees the application's components: as an exit procedure (main's end
    // runs those), and at the latest before the exit handlers that Qt registered while it
    // started.
    AddExitProc([] { Application->Shutdown(); });
    std::atexit([] { Application->Shutdown(); });
    return FQt.get();
  }

  HWND EnsureWindow() {
    if (FHandle != nullptr)
      return FHandle;
    EnsureQt();
    FReceiver = std::make_unique<CallReceiver>();
    FPostTarget = std::make_shared<PostTarget>();
    FPostTarget->Receiver = FReceiver.get();
    TThreadPoster poster = [target = FPostTarget](std::function<void()> call) {
      std::lock_guard lock(target->Mutex);
      if (target->Receiver != nullptr)
        QCoreApplication::postEvent(target->Receiver, new CallEvent(std::move(call)));
    };
    FHandle = AllocateHWnd([this](TMessage& message) { FOwner.WindowMethod(message); },
                           std::move(poster));
    return FHandle;
  }

  // SIGHUP, the end of the terminal session, reaches the application window as WM_ENDSESSION
  // on the main thread.
  void WatchSessionEnd() {
    WatchSignals();
    CatchSignal(SIGHUP);
  }

  // SIGTERM and SIGINT end the program in order, as closing it does, also while a modal box is
  // open: the boxes close and the message loop ends. The handlers are set when the application
  // is prepared, so that a library taking these signals later finds them handled, and set again
  // when the loop starts and before a modal box runs, over any that a library set meanwhile.
  void WatchStopRequests() {
    WatchSignals();
    FStopRequestsWatched = true;
    RetakeStopRequests();
  }

  void RetakeStopRequests() {
    if (!FStopRequestsWatched)
      return;
    CatchSignal(SIGTERM);
    CatchSignal(SIGINT);
  }

  // A library may end the program with exit() from inside the message loop (Qt does when the
  // connection to the display breaks). The program's end then runs the exit procedures, which
  // free the application's components, before the exit handlers registered up to the loop's
  // start: Qt's objects made until then are still there, and the database client is shut down
  // only after the components let go of their databases.
  void EndInOrderOnExitFromLoop() {
    static bool registered = false;
    if (registered)
      return;
    registered = true;
    std::atexit([] {
      if (gInMessageLoop)
        RunExitProcs();
    });
  }

 private:
  void WatchSignals() {
    if (FSignalNotifier)
      return;
    EnsureWindow();
    if (gSignalPipe[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0)
      throw EOSError("Cannot watch the program's signals", static_cast<std::uint32_t>(errno));
    FSignalNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(FSignalNotifier.get(), &QSocketNotifier::activated, [this] {
      char signal;
      if (read(gSignalPipe[0], &signal, 1) != 1)
        return;
      if (signal == SIGHUP)
        SendMessageW(FHandle, WM_ENDSESSION, 1, 0);
      else
        FOwner.StopRequested();
    });
  }

  TApplication& FOwner;
  std::unique_ptr<QtApplication> FQt;
  std::unique_ptr<CallReceiver> FReceiver;
  std::shared_ptr<PostTarget> FPostTarget;
  std::unique_ptr<QSocketNotifier> FSignalNotifier;
  bool FStopRequestsWatched = false;
  HWND FHandle = nullptr;
};

namespace {

// Whether the X display that DISPLAY names accepts a connection now: a DISPLAY left over from a
// server that has gone names no display.
bool XDisplayOpens() {
  if (!EnvironmentNames("DISPLAY"))
    return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool opened = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return opened;
}

}  // namespace

bool DisplayAvailable() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
    return true;
  // The platform Qt would take: the first one QT_QPA_PLATFORM names (with its options after
  // ":"), else X11 or, in a Wayland session, Wayland.
  const char* named = std::getenv("QT_QPA_PLATFORM");
  const std::string platforms = named != nullptr ? named : "";
  const std::string platform = platforms.substr(0, platforms.find_first_of(";:"));
  if (!platform.empty() && platform != "xcb")
    return true;
  if (platform.empty() && EnvironmentNames("WAYLAND_DISPLAY"))
    return true;
  return XDisplayOpens();
}

QApplication* EnsureQtApplication() {
  return Application->FHost->EnsureQt();
}

void RetakeStopRequests() {
  Application->FHost->RetakeStopRequests();
}

bool IsMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

}  // namespace forms_detail

void RunEventHandler(TObject* Sender, const std::function<void()>& handler) {
  try {
    handler();
    // A handler may have used a library that took the stop signals (the database client library
    // does at its first attachment).
    if (Application != nullptr)
      forms_detail::RetakeStopRequests();
  } catch (...) {
    try {
      Application->HandleException(Sender);
    } catch (const std::exception& nested) {
      // The exception handling itself failed (an OnException that raises): last resort.
      ShowErrorBox(Application->Title(), nested.what());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TForm

namespace {
// How often and how long a shown window looks for the frame a window manager puts around it.
constexpr int kFrameCheckMs = 50;
constexpr int kFrameChecks = 200;
}  // namespace

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner, forms_detail::NewWidget<QWidget>()) {
  Widget()->setWindowFlag(Qt::Window);
  SetTopLevel(true);
  SetVisible(false);
}

TForm::~TForm() = default;

std::string TForm::Caption() const {
  return Widget() != nullptr ? FromQString(Widget()->windowTitle()) : std::string();
}

void TForm::SetCaption(const std::string& caption) {
  if (Widget() != nullptr)
    Widget()->setWindowTitle(ToQString(caption));
}

void TForm::SetWindowBounds(int left, int top, int width, int height) {
  FOuter = {left, top, std::max(width, 0), std::max(height, 0)};
  FOuterWanted = true;
  FFitPending = true;
  FitToFrame();
}

bool TForm::FrameKnown() const {
  // While the window manager answers a resize, Qt may hold the new client size with the old
  // frame: a frame smaller than its client area is such a passing reading, not a frame.
  const QRect frame = Widget()->frameGeometry();
  return frame.width() >= Widget()->width() && frame.height() >= Widget()->height();
}

bool TForm::FrameChanged() const {
  const QRect frame = Widget()->frameGeometry();
  return FrameKnown() && (frame.width() - Widget()->width() != FFittedFrameWidth ||
                          frame.height() - Widget()->height() != FFittedFrameHeight);
}

void TForm::FitToFrame() {
  QWidget* widget = Widget();
  if (widget == nullptr)
    return;
  widget->winId();
  if (!FrameKnown()) {
    WatchForFrame();
    return;
  }
  const QRect frame = widget->frameGeometry();
  FFittedFrameWidth = frame.width() - widget->width();
  FFittedFrameHeight = frame.height() - widget->height();
  const int outerWidth = FOuterWanted ? FOuter.Width : frame.width();
  const int outerHeight = FOuterWanted ? FOuter.Height : frame.height();
  QPoint place = FOuterWanted ? QPoint(FOuter.Left, FOuter.Top) : frame.topLeft();
  if (FCentred) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      place = QPoint(area.x() + (area.width() - outerWidth) / 2,
                     area.y() + (area.height() - outerHeight) / 2);
    }
  }
  if (FOuterWanted)
    widget->resize(std::max(outerWidth - FFittedFrameWidth, 0),
                   std::max(outerHeight - FFittedFrameHeight, 0));
  widget->move(place);
  // Without a window manager the frame stays empty and every fit is the last one; with one,
  // the fit that counts the frame of the shown window is.
  if (widget->isVisible() && (FFittedFrameWidth != 0 || FFittedFrameHeight != 0))
    FFitPending = false;
  else if (widget->isVisible())
    WatchForFrame();
}

void TForm::WatchForFrame() {
  if (FFrameWatched || Widget() == nullptr)
    return;
  FFrameWatched = true;
  // The window manager announces the frame after the window is shown, and Qt tells no event of
  // it: the window looks for it a while. The checks end with the widget.
  auto checksLeft = std::make_shared<int>(kFrameChecks);
  auto check = std::make_shared<std::function<void()>>();
  *check = [this, checksLeft, weakCheck = std::weak_ptr(check)] {
    if (FFitPending && FrameChanged())
      FitToFrame();
    if (!FFitPending || --*checksLeft <= 0) {
      FFrameWatched = false;
      return;
    }
    if (auto next = weakCheck.lock())
      QTimer::singleShot(kFrameCheckMs, Widget(), [next] { (*next)(); });
  };
  QTimer::singleShot(kFrameCheckMs, Widget(), [check] { (*check)(); });
}

void TForm::PlaceOnFirstShow() {
  if (FShownOnce || Widget() == nullptr)
    return;
  FShownOnce = true;
  if (FPosition != poScreenCenter)
    return;
  FCentred = true;
  FFitPending = true;
  FitToFrame();
}

void TForm::Show() {
  PlaceOnFirstShow();
  SetVisible(true);
  if (Widget() != nullptr) {
    Widget()->raise();
    Widget()->activateWindow();
  }
}

void TForm::Close() {
  if (Widget() != nullptr)
    Widget()->close();
}

void TForm::AfterConstruction() {
  if (OnCreate)
    RunEventHandler(this, [this] { OnCreate(this); });
}

char16_t TForm::PreviewKey(char16_t key, bool formHasKey) {
  if (!OnKeyPress || !(FKeyPreview || formHasKey))
    return key;
  bool raised = true;
  RunEventHandler(this, [&] {
    OnKeyPress(this, key);
    raised = false;
  });
  // A handler that raised has not decided about the key: it goes nowhere.
  return raised ? char16_t{0} : key;
}

bool TForm::WidgetEvent(QEvent* event) {
  if (event->type() == QEvent::Close && Application->MainForm() == this)
    Application->Terminate();
  // A window manager frames a window after it is shown and tells the frame's size then; the
  // window hears of it through the move, resize or activation that follows.
  const QEvent::Type type = event->type();
  if (FFitPending && Widget() != nullptr) {
    if (type == QEvent::Show)
      WatchForFrame();
    if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show ||
         type == QEvent::WindowActivate) &&
        FrameChanged())
      FitToFrame();
  }
  return TWinControl::WidgetEvent(event);
}

// ---------------------------------------------------------------------------------------------
// TApplication

TApplication::TApplication()
    : TComponent(nullptr), FHost(std::make_unique<forms_detail::ApplicationHost>(*this)) {
  // The run time's last-resort handler shows its message in the error box.
  SetErrorDisplay([](const std::string& message) { ShowErrorBox(Application->Title(), message); });
}

bool TApplication::HasDisplay() const {
  return forms_detail::DisplayAvailable();
}

void TApplication::RunWithoutDisplay() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  SetErrorDisplay({});
}

TApplication::~TApplication() {
  Shutdown();
}

void TApplication::Shutdown() {
  // What the application owns goes while Qt is still there; then Qt.
  Destroying();
  DestroyComponents();
  FHost->Release();
}

void TApplication::Initialize() {
  FHost->EnsureQt();
  FHost->EnsureWindow();
  FHost->WatchSessionEnd();
  FHost->WatchStopRequests();
}

std::string TApplication::Title() const {
  if (FTitleSet)
    return FTitle;
  std::string name = ExeName();
  name = name.substr(name.find_last_of('/') + 1);
  const auto dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void TApplication::SetTitle(std::string title) {
  FTitle = std::move(title);
  FTitleSet = true;
}

std::string TApplication::ExeName() const {
  return ProgramPath();
}

void TApplication::FormCreated(TComponent* instance) {
  auto* form = dynamic_cast<TForm*>(instance);
  if (form == nullptr)
    return;
  form->AfterConstruction();
  if (FMainForm == nullptr) {
    FMainForm = form;
    FreeNotification(form);
  }
}

void TApplication::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  if (removing && AComponent == FMainForm)
    FMainForm = nullptr;
}

void TApplication::Run() {
  FHost->EnsureWindow();
  FHost->WatchStopRequests();
  // A stop asked for before the loop (while a box of the preparation was open) ends it at once.
  if (FMainForm != nullptr && FShowMainForm && !FTerminated)
    FMainForm->Show();
  FHost->EndInOrderOnExitFromLoop();
  forms_detail::gInMessageLoop = true;
  while (!FTerminated) {
    try {
      HandleMessage();
    } catch (...) {
      HandleException(this);
    }
  }
  forms_detail::gInMessageLoop = false;
}

void TApplication::HandleMessage() {
  FHost->EnsureQt();
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TApplication::ProcessMessages() {
  FHost->EnsureQt();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::HandleMessagesUntil(const std::function<bool()>& done) {
  FHost->EnsureQt();
  // The tick wakes the wait for messages, so done is asked even when no message comes.
  QTimer tick;
  tick.start(10);
  while (!done()) {
    try {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    } catch (...) {
      HandleException(this);
    }
  }
}

void TApplication::Terminate() {
  PostMessageW(Handle(), WM_QUIT, 0, 0);
}

void TApplication::StopRequested() {
  FTerminated = true;
  Terminate();
  // Modal boxes run loops of their own: each closes as its Cancel would close it.
  QWidget* closed = nullptr;
  while (QWidget* modal = QApplication::activeModalWidget()) {
    if (modal == closed)
      break;  // it refused to close
    closed = modal;
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
  }
}

void TApplication::HandleException(TObject* Sender) {
  const std::exception_ptr current = std::current_exception();
  if (!current)
    return;
  try {
    std::rethrow_exception(current);
  } catch (const EAbort&) {
    // The silent exception: dropped.
  } catch (const Exception& E) {
    if (OnException)
      OnException(Sender, E);
    else
      ShowException(E);
  } catch (const std::exception& other) {
    ShowErrorBox(Title(), other.what());
  } catch (...) {
    ShowErrorBox(Title(), "Unknown exception");
  }
}

void TApplication::ShowException(const Exception& E) {
  ShowErrorBox(Title(), E.Message());
}

HWND TApplication::Handle() {
  return FHost->EnsureWindow();
}

void TApplication::HookMainWindow(const TWindowHook& Hook) {
  FWindowHooks.push_back(Hook);
}

void TApplication::UnhookMainWindow(const TWindowHook& Hook) {
  for (auto it = FWindowHooks.begin(); it != FWindowHooks.end(); ++it)
    if (*it == Hook) {
      FWindowHooks.erase(it);
      return;
    }
}

// Messages of the application window. WM_QUIT is the message loop's: taking it ends the loop.
void TApplication::WindowMethod(TMessage& message) {
  if (message.Msg == WM_QUIT) {
    FTerminated = true;
    return;
  }
  try {
    WndProc(message);
  } catch (...) {
    HandleException(this);
  }
}

void TApplication::WndProc(TMessage& message) {
  message.Result = 0;
  // A hook may unhook itself or others while it runs.
  const std::vector<TWindowHook> hooks = FWindowHooks;
  for (const TWindowHook& hook : hooks)
    if (hook(message))
      return;
  switch (message.Msg) {
    case WM_ENDSESSION:
      // The session ends: the program ends in order.
      if (message.WParam != 0)
        Terminate();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// TScreen

namespace {

Qt::CursorShape ShapeOf(TCursor cursor) {
  switch (cursor) {
    case crHourGlass:
      return Qt::WaitCursor;
    default:
      return Qt::ArrowCursor;
  }
}

QRect ScreenGeometry(bool workArea) {
  forms_detail::EnsureQtApplication();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr)
    return {};
  return workArea ? screen->availableGeometry() : screen->geometry();
}

}  // namespace

void TScreen::SetCursor(TCursor cursor) {
  if (cursor == FCursor)
    return;
  FCursor = cursor;
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
    return;
  if (cursor == crDefault) {
    while (QGuiApplication::overrideCursor() != nullptr)
      QGuiApplication::restoreOverrideCursor();
  } else if (QGuiApplication::overrideCursor() != nullptr) {
    QGuiApplication::changeOverrideCursor(QCursor(ShapeOf(cursor)));
  } else {
    QGuiApplication::setOverrideCursor(QCursor(ShapeOf(cursor)));
  }
}

int TScreen::Width() const {
  return ScreenGeometry(false).width();
}
int TScreen::Height() const {
  return ScreenGeometry(false).height();
}
int TScreen::WorkAreaLeft() const {
  return ScreenGeometry(true).x();
}
int TScreen::WorkAreaTop() const {
  return ScreenGeometry(true).y();
}
int TScreen::WorkAreaWidth() const {
  return ScreenGeometry(true).width();
}
int TScreen::WorkAreaHeight() const {
  return ScreenGeometry(true).height();
}

// ---------------------------------------------------------------------------------------------
// The globals: built before any other static object of the program and gone after them.

namespace {
__attribute__((init_priority(101))) TApplication gApplication;
__attribute__((init_priority(101))) TScreen gScreen;
}  // namespace

TApplication* const Application = &gApplication;
TScreen* const Screen = &gScreen;

#if defined(__SANITIZE_ADDRESS__)
// The leak checker of sanitizer builds: fontconfig (under Qt's fonts) and libdbus (under Qt's
// desktop integration on X11) keep process-wide state for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif
