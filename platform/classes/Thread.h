// Threads of the class library: a body run once on a thread of its own, created suspended or
// running, with self-suspension, termination requests and waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Classes.h"

// A thread operation was misused or the system refused to create a thread.
class EThread : public Exception {
 public:
  using Exception::Exception;
};

// The system's identifier of a thread (its Linux thread id, as gettid() reports it).
using TThreadID = std::uint32_t;

class TThread;

// Frees a thread the way an owner should: asks it to end, wakes it if it is suspended, waits
// for it, then deletes it. Deleting a running thread directly would destroy the derived part
// while its body may still use it.
struct TThreadDeleter {
  void operator()(TThread* thread) const;
};

template <typename T>
using TThreadPtr = std::unique_ptr<T, TThreadDeleter>;

// A thread object. The operating-system thread exists from the construction on (so ThreadID is
// known at once) but runs the body only when started. Derived classes override Execute, the
// body, and may override DoTerminate, the end step that runs on the thread after the body.
//
// Construction: C++ cannot run a virtual body before the most derived constructor has finished,
// so a thread that is created running starts in AfterConstruction. TThread::Create does both
// steps; a derived constructor may instead call AfterConstruction() as its last statement.
//
// A thread terminated before it starts skips its body but still runs its end step; a thread
// freed before it starts runs neither.
//
// Shared state: FLock guards FStarted, FSuspended, FFinished, FFatalException, FReturnValue and
// FFreeOnTerminate and FDestroying; FTerminated is atomic so the body can poll it cheaply. Any
// thread may call the public members, except where noted.
class TThread : public TObject {
 public:
  explicit TThread(bool CreateSuspended);
  // Asks the thread to end, wakes it and waits for it. Derived classes whose body uses their
  // own members must have stopped it before (see TThreadDeleter).
  ~TThread() override;

  // Constructs T and starts it unless it was created suspended.
  template <typename T, typename... Args>
  static TThreadPtr<T> Create(Args&&... args) {
    TThreadPtr<T> thread(new T(std::forward<Args>(args)...));
    thread->AfterConstruction();
    return thread;
  }
  // Starts a thread that was not created suspended; later calls do nothing.
  void AfterConstruction();

  // Runs the body of a thread that has not run yet; raises EThread on a thread that was started.
  void Start();
  // Starts a thread that has not run yet, or wakes one that suspended itself; does nothing to
  // a running thread.
  void Resume();
  // Suspends the calling thread, which must be this thread, until another thread calls Resume
  // (or the thread is freed). Suspending another thread is refused with EThread: stopping a
  // thread at an arbitrary point is not safe.
  void Suspend();
  // True before the start of a thread created suspended, and while it suspends itself.
  bool Suspended() const;

  // Asks the body to end; the body looks at Terminated and returns.
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  // Waits until the body and the end step have run, then answers ReturnValue. Raises EThread
  // when called on the thread itself.
  int WaitFor();
  bool Finished() const;

  // When True, the thread frees itself after its end step; its owner must then not free it.
  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool value);

  TThreadID ThreadID() const { return FThreadID; }
  // Whatever escaped the body (or the end step), held instead of ending the process.
  std::exception_ptr FatalException() const;
  int ReturnValue() const;

 protected:
  virtual void Execute() = 0;
  // The end step: runs on the thread after the body, also when the body raised.
  virtual void DoTerminate();
  void SetReturnValue(int value);

 private:
  void Run();
  void StartLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex FLock;
  std::condition_variable FChanged;  // signalled on every change of the guarded state
  bool FCreateSuspended;
  bool FAfterConstructionDone = false;
  bool FStarted = false;    // the body may run (gate of the waiting system thread)
  bool FSuspended = false;  // the thread waits inside Suspend
  bool FFinished = false;   // body and end step have run
  bool FFreeOnTerminate = false;
  bool FDestroying = false;  // the destructor runs: the derived part is gone
  int FReturnValue = 0;
  std::exception_ptr FFatalException;
  std::atomic<bool> FTerminated{false};
  TThreadID FThreadID = 0;
  std::thread FThread;
};
