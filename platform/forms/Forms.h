// The application object, forms and the screen, on Qt Widgets. Everything here runs on the main
// thread: the thread that creates the first window or calls Application->Initialize().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "Classes.h"
#include "Controls.h"
#include "Messages.h"

class TForm;

// Runs an event handler the way the window procedure does: whatever the handler raises goes to
// Application->HandleException(Sender), and the program runs on.
void RunEventHandler(TObject* Sender, const std::function<void()>& handler);

// Key is one UTF-16 character; setting it to 0 swallows the key.
using TKeyPressEvent = std::function<void(TObject* Sender, char16_t& Key)>;

enum TPosition { poDesigned, poDefault, poScreenCenter };

// A top-level window. The constructor of a concrete form builds its components (its resource);
// OnCreate runs afterwards, from AfterConstruction, which the creator calls (CreateForm does).
class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;

  std::string Caption() const;
  void SetCaption(const std::string& caption);

  TPosition Position() const { return FPosition; }
  void SetPosition(TPosition position) { FPosition = position; }

  // Key preview: OnKeyPress sees every character typed into the window before the focused
  // control does.
  bool KeyPreview() const { return FKeyPreview; }
  void SetKeyPreview(bool keyPreview) { FKeyPreview = keyPreview; }

  // Shows the window (placing it first as Position says) and raises it.
  void Show();
  // Closes the window; closing the main form ends the application's message loop.
  void Close();

  // Runs OnCreate; an exception from it goes to the application's exception handling and the
  // form is still usable.
  virtual void AfterConstruction();

  TNotifyEvent OnCreate;
  TKeyPressEvent OnKeyPress;

  // The character of a key press offered to the form: OnKeyPress runs when key preview is on or
  // the form itself has the key. Returns the character to deliver (0: swallowed).
  char16_t PreviewKey(char16_t key, bool formHasKey);

 protected:
  bool WidgetEvent(QEvent* event) override;
  // The outer bounds are kept and applied again once a window manager has framed the window,
  // so the frame, not the client area, takes the size (and the place, when centred).
  void SetWindowBounds(int left, int top, int width, int height) override;

 private:
  void PlaceOnFirstShow();
  // Sizes the client area to the kept outer size less the frame known now and places the frame
  // (centred in the work area for poScreenCenter once shown).
  void FitToFrame();
  // Whether the frame differs from the one the last fit counted with.
  bool FrameKnown() const;
  bool FrameChanged() const;
  // Checks for the frame now and then until it is counted or a while has passed.
  void WatchForFrame();

  TPosition FPosition = poDesigned;
  bool FKeyPreview = false;
  bool FShownOnce = false;

  // The outer bounds asked for, until a framed and shown window has them.
  struct TOuterBounds {
    int Left = 0, Top = 0, Width = 0, Height = 0;
  };
  TOuterBounds FOuter;
  bool FOuterWanted = false;  // FOuter holds a size asked for through the bounds
  bool FCentred = false;      // placed in the work area's centre when first shown
  bool FFitPending = false;   // the frame has not yet been counted while shown
  int FFittedFrameWidth = 0;  // the frame the last fit counted with
  int FFittedFrameHeight = 0;
  bool FFrameWatched = false;  // checks for the frame are under way
};

// A hook on the application window: answers true when it has handled the message, which then
// goes no further. Hooks are told apart by object and method, so the same pair unhooks.
class TWindowHook {
 public:
  template <typename T>
  TWindowHook(T* object, bool (T::*method)(TMessage&))
      : FObject(object),
        FType(typeid(T)),
        FMethod(std::make_shared<bool (T::*)(TMessage&)>(method)),
        FSameMethod(&SameMethod<bool (T::*)(TMessage&)>),
        FCall([object, method](TMessage& message) { return (object->*method)(message); }) {}

  bool operator()(TMessage& message) const { return FCall(message); }
  bool operator==(const TWindowHook& other) const {
    return FObject == other.FObject && FType == other.FType &&
           FSameMethod(FMethod.get(), other.FMethod.get());
  }

 private:
  template <typename M>
  static bool SameMethod(const void* a, const void* b) {
    return *static_cast<const M*>(a) == *static_cast<const M*>(b);
  }

  const void* FObject;
  std::type_index FType;
  std::shared_ptr<const void> FMethod;
  bool (*FSameMethod)(const void*, const void*);
  std::function<bool(TMessage&)> FCall;
};

using TExceptionEvent = std::function<void(TObject* Sender, const Exception& E)>;

class QApplication;
namespace forms_detail {
class ApplicationHost;
QApplication* EnsureQtApplication();
void RetakeStopRequests();
}  // namespace forms_detail

// The application object: owns the forms and data modules it creates, runs the message loop on
// the main thread and is the last stop of every exception an event handler raises.
class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Prepares the application: the Qt application and the application window exist afterwards,
  // the session's end (SIGHUP) reaches the application window as WM_ENDSESSION, and SIGTERM and
  // SIGINT end the program in order (closing any modal box and ending the message loop).
  void Initialize();
  // Whether windows can be shown: Qt runs already, a platform other than X11 is named for Qt, or
  // the X display that DISPLAY names accepts a connection.
  bool HasDisplay() const;
  // For a program that runs where no display is (a service started by the system): its message
  // loop and windows run on Qt's invisible offscreen platform, and the last-resort handler writes
  // to standard error, as no one could close a message box. Call it before Initialize.
  void RunWithoutDisplay();

  // The text of the application window and the caption of the error boxes; the program file's
  // name without extension until set.
  std::string Title() const;
  void SetTitle(std::string title);
  // Full path of the running program.
  std::string ExeName() const;

  // Creates an instance owned by the application: new T(this, args...). The first form created
  // becomes the main form; a form's OnCreate runs once it is built. Reference receives the
  // instance, or null when the construction raises (the exception goes on to the caller).
  template <typename T, typename... Args>
  void CreateForm(T*& Reference, Args&&... args) {
    T* instance = nullptr;
    try {
      instance = new T(this, std::forward<Args>(args)...);
    } catch (...) {
      Reference = nullptr;
      throw;
    }
    Reference = instance;
    FormCreated(instance);
  }

  TForm* MainForm() const { return FMainForm; }
  bool ShowMainForm() const { return FShowMainForm; }
  void SetShowMainForm(bool show) { FShowMainForm = show; }
  bool MainFormOnTaskBar = false;
  bool ShowHint = true;

  // Shows the main form (unless ShowMainForm is off) and handles messages until Terminated.
  void Run();
  // Handles the messages waiting in the main thread's queue; when there are none, waits for the
  // next one. Taking WM_QUIT sets Terminated.
  void HandleMessage();
  // Handles every message waiting in the main thread's queue and returns; never waits.
  void ProcessMessages();
  // Handles messages until done() answers true, for work that ends on another thread while the
  // windows stay painted and answer. done is asked after each message and every few ms.
  void HandleMessagesUntil(const std::function<bool()>& done);
  // Asks the message loop to end: posts WM_QUIT to the application window.
  void Terminate();
  bool Terminated() const { return FTerminated; }

  TExceptionEvent OnException;
  // Handles the exception being handled (call from a catch block): EAbort is dropped; an
  // Exception goes to OnException, or to the default error box when none is set; any other
  // exception is shown in the error box.
  void HandleException(TObject* Sender);
  // The default error box: the message, the error icon, OK, and the Title as caption.
  void ShowException(const Exception& E);

  // The application window and its hook chain: the window procedure sets the message's result
  // to 0 and asks every hook, in the order of registration, before its own handling; a hook
  // that answers true ends the message's processing.
  HWND Handle();
  void HookMainWindow(const TWindowHook& Hook);
  void UnhookMainWindow(const TWindowHook& Hook);

  void Notification(TComponent* AComponent, bool removing) override;

 private:
  friend class forms_detail::ApplicationHost;
  friend QApplication* forms_detail::EnsureQtApplication();
  friend void forms_detail::RetakeStopRequests();
  void FormCreated(TComponent* instance);
  // SIGTERM or SIGINT came: the modal boxes close and the message loop ends (at once when it
  // has not started yet).
  void StopRequested();
  // The program's end: frees the components, then closes Qt.
  void Shutdown();
  void WindowMethod(TMessage& message);
  void WndProc(TMessage& message);

  std::string FTitle;
  bool FTitleSet = false;
  TForm* FMainForm = nullptr;
  bool FShowMainForm = true;
  bool FTerminated = false;
  HWND FHandle = nullptr;
  std::vector<TWindowHook> FWindowHooks;
  std::unique_ptr<forms_detail::ApplicationHost> FHost;
};

// The global application object; exists for the whole run of the program.
extern TApplication* const Application;

using TCursor = std::int16_t;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crHourGlass = -11;

// The screen: the cursor shown over every window of the program, and the screen's size.
class TScreen : public TComponent {
 public:
  TScreen() : TComponent(nullptr) {}

  TCursor Cursor() const { return FCursor; }
  // Shows at once over every window of the program; crDefault gives each window its own cursor
  // back.
  void SetCursor(TCursor cursor);

  int Width() const;
  int Height() const;
  // The desktop without panels and taskbars.
  int WorkAreaLeft() const;
  int WorkAreaTop() const;
  int WorkAreaWidth() const;
  int WorkAreaHeight() const;

 private:
  TCursor FCursor = crDefault;
};

extern TScreen* const Screen;
