/*
 * Tests TThread through classes whose Execute body and DoTerminate end step record what ran and on
 * which thread. Threads are made with TThread::Create, which returns an owning pointer; they start
 * running or suspended, and WaitFor returns the value set by SetReturnValue. The owner's deleter
 * terminates, resumes and waits before freeing, which the freeing tests depend on. Eventually
 * polls cross-thread state, since the test thread cannot block on the worker's progress directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "LockedRecord.h"
#include "Thread.h"

namespace {

using namespace std::chrono_literals;

// Polls a condition until it holds or a generous deadline passes.
template <typename Predicate>
bool Eventually(Predicate predicate) {
  // Ten seconds is far beyond any expected wait; a false result means the condition never came
  // true.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    // Yielding instead of sleeping keeps the poll responsive without a fixed delay.
    std::this_thread::yield();
  }
  return true;
}

// Records, under a lock, what happened on which thread.
using Journal = testsupport::LockedRecord;

// Body and end step each record themselves and the thread they ran on.
class RecordingThread : public TThread {
 public:
  // The journal is held by reference and must outlive the thread.
  RecordingThread(bool suspended, Journal& journal) : TThread(suspended), FJournal(journal) {}

  // Atomic because the worker writes these and the test thread reads them after WaitFor.
  std::atomic<TThreadID> BodyThread{0};
  std::atomic<TThreadID> EndThread{0};

 protected:
  void Execute() override {
    // gettid gives the kernel thread id, the same kind of value ThreadID reports.
    BodyThread = static_cast<TThreadID>(::gettid());
    FJournal.Add("body");
    // WaitFor returns this value to the waiting thread.
    SetReturnValue(7);
  }
  void DoTerminate() override {
    EndThread = static_cast<TThreadID>(::gettid());
    FJournal.Add("end");
  }

 private:
  Journal& FJournal;
};

TEST(ThreadTest, CreatedRunningRunsBodyThenEndStepOnItsOwnThread) {
  Journal journal;
  auto thread = TThread::Create<RecordingThread>(false, journal);
  EXPECT_EQ(thread->WaitFor(), 7);
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"body", "end"}));
  EXPECT_NE(thread->ThreadID(), 0u);
  // Body and end step ran on the worker, not on the test thread.
  EXPECT_NE(thread->ThreadID(), static_cast<TThreadID>(::gettid()));
  EXPECT_EQ(thread->BodyThread.load(), thread->ThreadID());
  EXPECT_EQ(thread->EndThread.load(), thread->ThreadID());
  EXPECT_FALSE(thread->FatalException());
  // Off by default, so the owning pointer is responsible for freeing.
  EXPECT_FALSE(thread->FreeOnTerminate());
}

TEST(ThreadTest, CreatedSuspendedWaitsForStartOrResume) {
  // The same scenario runs once starting with Start and once with Resume.
  for (const bool useResume : {false, true}) {
    SCOPED_TRACE(useResume ? "Resume" : "Start");
    Journal journal;
    auto thread = TThread::Create<RecordingThread>(true, journal);
    EXPECT_TRUE(thread->Suspended());
    // The OS thread exists while suspended, so its id is already set.
    EXPECT_NE(thread->ThreadID(), 0u);  // known before the start
    EXPECT_TRUE(journal.Entries().empty());
    if (useResume)
      thread->Resume();
    else
      thread->Start();
    EXPECT_EQ(thread->WaitFor(), 7);
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"body", "end"}));
    // A thread that has finished cannot be started again.
    EXPECT_THROW(thread->Start(), EThread);
  }
}

TEST(ThreadTest, ThreadFreedBeforeItsStartSkipsItsBody) {
  Journal journal;
  // Deleting it directly runs neither body nor end step: its derived part is already gone.
  auto* raw = new RecordingThread(true, journal);
  // Done by hand here, in place of Create, so that plain delete can be observed.
  raw->AfterConstruction();
  delete raw;
  EXPECT_TRUE(journal.Entries().empty());
  // The owner's way (terminate, resume, wait, free) skips the body but runs the end step.
  { auto thread = TThread::Create<RecordingThread>(true, journal); }
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"end"});
  auto thread = TThread::Create<RecordingThread>(true, journal);
  // Terminated before it ever ran: the body is skipped, SetReturnValue never runs so WaitFor gives
  // 0, and the end step still runs.
  thread->Terminate();
  thread->Start();
  EXPECT_EQ(thread->WaitFor(), 0);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"end", "end"}));
  EXPECT_EQ(thread->BodyThread.load(), 0u);
}

// Loops until terminated, as the service threads do.
class LoopingThread : public TThread {
 public:
  LoopingThread() : TThread(true) {}
  std::atomic<int> Rounds{0};

 protected:
  void Execute() override {
    // Terminate is the only way out of this loop.
    while (!Terminated())
      ++Rounds;
  }
};

TEST(ThreadTest, TerminateEndsTheBodyAndWaitForReturns) {
  auto thread = TThread::Create<LoopingThread>();
  thread->Start();
  // Waiting for a first round ensures the body is really running, not ended before it started.
  ASSERT_TRUE(Eventually([&] { return thread->Rounds.load() > 0; }));
  EXPECT_FALSE(thread->Terminated());
  thread->Terminate();
  EXPECT_TRUE(thread->Terminated());
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
}

TEST(ThreadTest, OwnerFreesARunningThreadByTerminatingAndWaiting) {
  auto thread = TThread::Create<LoopingThread>();
  LoopingThread* raw = thread.get();
  thread->Start();
  ASSERT_TRUE(Eventually([&] { return raw->Rounds.load() > 0; }));
  // Returning at all shows that the deleter stopped the endless loop.
  thread.reset();  // must not hang: the deleter terminates and waits
  SUCCEED();
}

// Suspends itself in the middle of its body, as a paused service thread does.
class SelfSuspendingThread : public TThread {
 public:
  SelfSuspendingThread(Journal& journal) : TThread(false), FJournal(journal) {}

 protected:
  void Execute() override {
    FJournal.Add("before");
    // A thread suspending itself blocks here until another thread calls Resume.
    Suspend();
    FJournal.Add("after");
    // When freed while suspended, the owner terminates and resumes, so the second suspension is
    // skipped.
    if (!Terminated()) {
      Suspend();
      FJournal.Add("after second");
    }
  }

 private:
  Journal& FJournal;
};

TEST(ThreadTest, SelfSuspensionIsEndedByResumeFromAnotherThread) {
  Journal journal;
  auto thread = TThread::Create<SelfSuspendingThread>(journal);
  ASSERT_TRUE(Eventually([&] { return thread->Suspended(); }));
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"before"});
  thread->Resume();
  ASSERT_TRUE(Eventually([&] { return journal.Entries().size() == 2 && thread->Suspended(); }));
  // Suspend from any thread other than the worker itself throws EThread.
  EXPECT_THROW(thread->Suspend(), EThread);  // only the thread itself may suspend
  thread->Resume();
  thread->WaitFor();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"before", "after", "after second"}));
  EXPECT_FALSE(thread->Suspended());
}

TEST(ThreadTest, OwnerFreesASelfSuspendedThread) {
  Journal journal;
  auto thread = TThread::Create<SelfSuspendingThread>(journal);
  ASSERT_TRUE(Eventually([&] { return thread->Suspended(); }));
  thread.reset();
  // "after" is recorded because the deleter resumed the thread; "after second" is not, because it
  // was terminated.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"before", "after"}));
}

class FailingThread : public TThread {
 public:
  explicit FailingThread(bool throwStd) : TThread(false), FThrowStd(throwStd) {}
  std::atomic<bool> EndStepRan{false};

 protected:
  void Execute() override {
    if (FThrowStd)
      throw EConvertError("body failed");
    // Checks that a value of no exception class is captured as well.
    throw 42;  // not an exception class at all
  }
  // The end step runs even when the body threw, as the test below checks.
  void DoTerminate() override { EndStepRan = true; }

 private:
  bool FThrowStd;
};

TEST(ThreadTest, EscapedExceptionIsHeldAsFatalException) {
  auto thread = TThread::Create<FailingThread>(true);
  thread->WaitFor();
  EXPECT_TRUE(thread->EndStepRan.load());
  ASSERT_TRUE(thread->FatalException());
  try {
    // FatalException is an exception_ptr; rethrowing it recovers the original type and message.
    std::rethrow_exception(thread->FatalException());
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "body failed");
  }

  auto other = TThread::Create<FailingThread>(false);
  other->WaitFor();
  ASSERT_TRUE(other->FatalException());
  EXPECT_THROW(std::rethrow_exception(other->FatalException()), int);
}

class SelfWaitingThread : public TThread {
 public:
  SelfWaitingThread() : TThread(false) {}
  std::atomic<bool> Refused{false};

 protected:
  void Execute() override {
    try {
      // A thread waiting for itself would never wake, so WaitFor throws EThread instead.
      WaitFor();
    } catch (const EThread&) {
      Refused = true;
    }
  }
};

TEST(ThreadTest, WaitForOnItselfIsRefused) {
  auto thread = TThread::Create<SelfWaitingThread>();
  thread->WaitFor();
  EXPECT_TRUE(thread->Refused.load());
}

TEST(ThreadTest, SeveralThreadsWaitForOneThread) {
  auto thread = TThread::Create<LoopingThread>();
  thread->Start();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // Three separate waiters must all be released by the one thread's end.
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      thread->WaitFor();
      ++woken;
    });
  thread->Terminate();
  for (auto& waiter : waiters)
    waiter.join();
  EXPECT_EQ(woken.load(), 3);
}

class SelfFreeingThread : public TThread {
 public:
  SelfFreeingThread(std::atomic<bool>& destroyed) : TThread(true), FDestroyed(destroyed) {
    // Set in the constructor, before Start, so the thread frees itself once its end step is over.
    SetFreeOnTerminate(true);
  }
  ~SelfFreeingThread() override { FDestroyed = true; }

 protected:
  void Execute() override {}

 private:
  std::atomic<bool>& FDestroyed;
};

TEST(ThreadTest, FreeOnTerminateFreesTheThreadAfterItsEnd) {
  std::atomic<bool> destroyed{false};
  // No owner holds this thread; the test must not delete it, since it frees itself.
  auto* thread = new SelfFreeingThread(destroyed);
  thread->Start();
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
}

}  // namespace
