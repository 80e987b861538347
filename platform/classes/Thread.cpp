#include "Thread.h"

#include <unistd.h>

#include <system_error>

void TThreadDeleter::operator()(TThread* thread) const {
  if (thread == nullptr)
    return;
  thread->Terminate();
  thread->Resume();  // a thread never started skips its body: it sees Terminated first
  thread->WaitFor();
  delete thread;
}

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {
  std::unique_lock lock(FLock);
  try {
    FThread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    throw EThread(Format("Thread creation error: %s", e.what()));
  }
  FChanged.wait(lock, [this] { return FThreadID != 0; });
}

TThread::~TThread() {
  if (FThread.get_id() == std::this_thread::get_id()) {
    // FreeOnTerminate: the thread frees itself after its end step.
    FThread.detach();
    return;
  }
  {
    std::unique_lock lock(FLock);
    FDestroying = true;
    FTerminated.store(true);
    if (!FStarted)
      StartLocked(lock);  // lets the waiting system thread see Terminated and end at once
    FSuspended = false;
    FChanged.notify_all();
  }
  FThread.join();
}

void TThread::AfterConstruction() {
  std::unique_lock lock(FLock);
  if (FAfterConstructionDone)
    return;
  FAfterConstructionDone = true;
  if (!FCreateSuspended && !FStarted)
    StartLocked(lock);
}

void TThread::StartLocked(std::unique_lock<std::mutex>&) {
  FStarted = true;
  FChanged.notify_all();
}

void TThread::Start() {
  std::unique_lock lock(FLock);
  if (FStarted)
    throw EThread("Cannot call Start on a running or suspended thread");
  StartLocked(lock);
}

void TThread::Resume() {
  std::unique_lock lock(FLock);
  if (!FStarted) {
    StartLocked(lock);
  } else if (FSuspended) {
    FSuspended = false;
    FChanged.notify_all();
  }
}

void TThread::Suspend() {
  if (FThread.get_id() != std::this_thread::get_id())
    throw EThread("A thread can only suspend itself");
  std::unique_lock lock(FLock);
  FSuspended = true;
  FChanged.notify_all();
  FChanged.wait(lock, [this] { return !FSuspended; });
}

bool TThread::Suspended() const {
  std::lock_guard lock(FLock);
  return !FStarted || FSuspended;
}

int TThread::WaitFor() {
  if (FThread.get_id() == std::this_thread::get_id())
    throw EThread("A thread cannot wait for itself");
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [this] { return FFinished; });
  return FReturnValue;
}

bool TThread::Finished() const {
  std::lock_guard lock(FLock);
  return FFinished;
}

bool TThread::FreeOnTerminate() const {
  std::lock_guard lock(FLock);
  return FFreeOnTerminate;
}

void TThread::SetFreeOnTerminate(bool value) {
  std::lock_guard lock(FLock);
  FFreeOnTerminate = value;
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(FLock);
  return FFatalException;
}

int TThread::ReturnValue() const {
  std::lock_guard lock(FLock);
  return FReturnValue;
}

void TThread::SetReturnValue(int value) {
  std::lock_guard lock(FLock);
  FReturnValue = value;
}

void TThread::DoTerminate() {}

void TThread::Run() {
  {
    std::unique_lock lock(FLock);
    FThreadID = static_cast<TThreadID>(::gettid());
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FStarted; });
  }
  bool destroying = false;
  {
    std::lock_guard lock(FLock);
    destroying = FDestroying;
  }
  if (destroying) {
    // Freed before it ever ran: the derived part is gone, so neither body nor end step runs.
    std::lock_guard lock(FLock);
    FFinished = true;
    FChanged.notify_all();
    return;
  }
  // The thread's own boundary: whatever the body or the end step throws is held as the fatal
  // exception instead of ending the process; the owner reads it after WaitFor.
  try {
    // A thread terminated before it started skips its body, but still runs its end step.
    if (!Terminated())
      Execute();
  } catch (...) {
    std::lock_guard lock(FLock);
    FFatalException = std::current_exception();
  }
  try {
    DoTerminate();
  } catch (...) {
    std::lock_guard lock(FLock);
    if (!FFatalException)
      FFatalException = std::current_exception();
  }
  bool freeSelf = false;
  {
    std::lock_guard lock(FLock);
    FFinished = true;
    freeSelf = FFreeOnTerminate;
    FChanged.notify_all();
  }
  if (freeSelf)
    delete this;
}
