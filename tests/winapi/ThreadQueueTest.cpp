/*
 * Exercises thread message queues and the utility windows made by AllocateHWnd: posting, blocking
 * and filtered retrieval, WM_QUIT handling, queue lifetime, dispatch to window procedures and
 * caption and class-name queries. QueueThread starts each receiving thread and hands back its
 * identifier only after that thread has a queue, so a test can post to it at once. Results cross
 * threads through promises or atomics, or are read only after the receiver has been joined. Tests
 * that need no second thread use the test thread's own queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Messages.h"
#include "SysUtils.h"

namespace {

using namespace std::chrono_literals;

constexpr UINT WM_TEST = WM_USER + 1;

// A thread that makes its queue, tells its identifier and then runs body.
class QueueThread {
 public:
  template <typename Body>
  explicit QueueThread(Body body) {
    std::promise<DWORD> id;
    FId = id.get_future();
    FThread = std::thread([body, idPromise = std::move(id)]() mutable {
      MSG ignored;
      PeekMessageW(&ignored, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      idPromise.set_value(GetCurrentThreadId());
      body();
    });
    // Blocks until the new thread has made its queue; FId is assigned before the thread starts, so
    // the promise's future already exists.
    FThreadId = FId.get();
  }
  ~QueueThread() {
    if (FThread.joinable())
      FThread.join();
  }
  DWORD Id() const { return FThreadId; }
  void Join() { FThread.join(); }

 private:
  std::future<DWORD> FId;
  DWORD FThreadId = 0;
  std::thread FThread;
};

// The receiver is already blocked in GetMessageW when the post arrives; a posted thread message
// carries a null hwnd and its wParam and lParam unchanged.
TEST(ThreadQueueTest, BlockedGetMessageIsWokenByAPostFromAnotherThread) {
  std::promise<MSG> received;
  std::promise<BOOL> result;
  QueueThread receiver([&] {
    MSG msg{};
    result.set_value(GetMessageW(&msg, nullptr, 0, 0));
    received.set_value(msg);
  });
  ASSERT_EQ(PostThreadMessageW(receiver.Id(), WM_TEST, 7, -3), 1);
  receiver.Join();
  EXPECT_EQ(result.get_future().get(), 1);
  const MSG msg = received.get_future().get();
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.message, WM_TEST);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, -3);
}

// taken is written only by the receiver and read after Join, so it needs no lock; 50 posts plus
// WM_QUIT give 51 entries, the last with result 0.
TEST(ThreadQueueTest, MessagesArriveInPostingOrderAndWmQuitGivesFalse) {
  std::vector<std::pair<BOOL, UINT>> taken;
  QueueThread receiver([&] {
    for (;;) {
      MSG msg{};
      const BOOL result = GetMessageW(&msg, nullptr, 0, 0);
      taken.emplace_back(result, msg.message);
      if (result == 0)
        return;
    }
  });
  for (UINT i = 0; i < 50; ++i)
    ASSERT_EQ(PostThreadMessageW(receiver.Id(), WM_USER + i, i, 0), 1);
  ASSERT_EQ(PostThreadMessageW(receiver.Id(), WM_QUIT, 0, 0), 1);
  receiver.Join();
  ASSERT_EQ(taken.size(), 51u);
  for (UINT i = 0; i < 50; ++i)
    EXPECT_EQ(taken[i], std::make_pair(BOOL{1}, WM_USER + i));
  EXPECT_EQ(taken.back(), std::make_pair(BOOL{0}, WM_QUIT));
}

// The first peek on the empty queue also makes the test thread's queue, so the posts that follow
// succeed.
TEST(ThreadQueueTest, PeekLeavesOrRemoves) {
  MSG msg{};
  EXPECT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), 0) << "an empty queue";
  ASSERT_EQ(PostThreadMessageW(GetCurrentThreadId(), WM_TEST, 1, 0), 1);
  ASSERT_EQ(PostThreadMessageW(GetCurrentThreadId(), WM_TEST, 2, 0), 1);

  ASSERT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE), 1);
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE), 1);
  EXPECT_EQ(msg.wParam, 1u) << "left in place";
  ASSERT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), 0);
}

TEST(ThreadQueueTest, RangeFilterTakesMatchingMessagesAndLeavesTheRest) {
  const DWORD self = GetCurrentThreadId();
  MSG msg{};
  // As in QueueThread, this peek makes the queue before the thread posts to itself.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  ASSERT_EQ(PostThreadMessageW(self, WM_USER + 5, 0, 0), 1);
  ASSERT_EQ(PostThreadMessageW(self, WM_USER + 1, 0, 0), 1);
  ASSERT_EQ(PostThreadMessageW(self, WM_USER + 9, 0, 0), 1);

  // Queue order is +5, +1, +9, so the range +2..+4 matches nothing and the queue stays as it is.
  EXPECT_EQ(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 4, PM_REMOVE), 0);
  ASSERT_EQ(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 1, PM_REMOVE), 1);
  EXPECT_EQ(msg.message, WM_USER + 1) << "skips the earlier message outside the range";
  // +9 is already waiting, so this filtered GetMessageW returns at once instead of blocking.
  ASSERT_EQ(GetMessageW(&msg, nullptr, WM_USER + 9, WM_USER + 9), 1);
  EXPECT_EQ(msg.message, WM_USER + 9);
  // Only +5 is left, after both filtered takes skipped it.
  ASSERT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(msg.message, WM_USER + 5);
  EXPECT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), 0);
}

// The range WM_USER..WM_USER excludes WM_QUIT by number, yet GetMessageW still takes it and
// returns 0.
TEST(ThreadQueueTest, WmQuitPassesAnyRange) {
  const DWORD self = GetCurrentThreadId();
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  ASSERT_EQ(PostThreadMessageW(self, WM_QUIT, 0, 0), 1);
  EXPECT_EQ(GetMessageW(&msg, nullptr, WM_USER, WM_USER), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
}

TEST(ThreadQueueTest, GetMessageWithARangeWaitsForAMatchingPost) {
  std::promise<UINT> taken;
  QueueThread receiver([&] {
    MSG msg{};
    GetMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2);
    taken.set_value(msg.message);
  });
  // WM_USER+1 does not wake the receiver; it is left in the queue until the thread ends.
  ASSERT_EQ(PostThreadMessageW(receiver.Id(), WM_USER + 1, 0, 0), 1);
  ASSERT_EQ(PostThreadMessageW(receiver.Id(), WM_USER + 2, 0, 0), 1);
  receiver.Join();
  EXPECT_EQ(taken.get_future().get(), WM_USER + 2);
}

TEST(ThreadQueueTest, PostToAThreadWithoutAQueueFails) {
  std::promise<DWORD> id;
  std::promise<void> release;
  // This thread never calls a message function, so it has no queue; waiting on release keeps it
  // alive so the failure is due to the missing queue, not a dead thread.
  std::thread withoutQueue([&] {
    id.set_value(GetCurrentThreadId());
    release.get_future().wait();
  });
  const DWORD threadId = id.get_future().get();
  // Clears the error code so the check reads only what PostThreadMessageW set.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(PostThreadMessageW(threadId, WM_TEST, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  release.set_value();
  withoutQueue.join();
}

TEST(ThreadQueueTest, QueueGoesAwayWithItsThread) {
  DWORD threadId = 0;
  // threadId is written in the thread and read only after join, which orders the two.
  std::thread ended([&] {
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    threadId = GetCurrentThreadId();
  });
  ended.join();
  EXPECT_EQ(PostThreadMessageW(threadId, WM_TEST, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(ThreadQueueTest, TranslateFindsNothingAndDispatchOfAThreadMessageRunsNothing) {
  // A null hwnd makes this a thread message: nothing to translate and no procedure to run, so both
  // calls return 0.
  const MSG msg{nullptr, WM_TEST, 0, 0, 0};
  EXPECT_EQ(TranslateMessage(&msg), 0);
  EXPECT_EQ(DispatchMessageW(&msg), 0);
}

// Windows of a thread without an event loop: posted messages come out of the thread's queue and
// DispatchMessageW runs the procedure; sent messages from other threads run inside GetMessageW.
TEST(QueueWindowTest, PostedMessageComesOutOfTheQueueAndDispatchRunsTheProcedure) {
  // handled runs on this thread only, because the window is dispatched here.
  std::vector<UINT> handled;
  const HWND window = AllocateHWnd([&](TMessage& message) {
    handled.push_back(message.Msg);
    message.Result = 42;
  });
  ASSERT_EQ(PostMessageW(window, WM_TEST, 3, 4), 1);
  MSG msg{};
  // A null hwnd filter also returns messages posted to this thread's windows.
  ASSERT_EQ(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(msg.hwnd, window);
  EXPECT_EQ(msg.message, WM_TEST);
  EXPECT_TRUE(handled.empty()) << "nothing runs before the dispatch";
  // DispatchMessageW returns what the procedure stored in message.Result.
  EXPECT_EQ(DispatchMessageW(&msg), 42);
  EXPECT_EQ(handled, std::vector<UINT>{WM_TEST});
  DeallocateHWnd(window);
}

// The exception leaves DispatchMessageW, and the window can still be freed afterwards.
TEST(QueueWindowTest, DispatchPassesTheProceduresExceptionOn) {
  const HWND window = AllocateHWnd([](TMessage&) { throw Exception("window failed"); });
  ASSERT_EQ(PostMessageW(window, WM_TEST, 0, 0), 1);
  MSG msg{};
  ASSERT_EQ(PeekMessageW(&msg, window, 0, 0, PM_REMOVE), 1);
  EXPECT_THROW(DispatchMessageW(&msg), Exception);
  DeallocateHWnd(window);
}

TEST(QueueWindowTest, SendFromAnotherThreadRunsOnTheOwnerWhileItWaitsForMessages) {
  std::promise<HWND> made;
  std::atomic<DWORD> ranOn{0};
  // The window is made on the owner thread, so it belongs to the owner; ranOn is atomic because
  // the owner writes it and the main thread reads it.
  QueueThread owner([&] {
    const HWND window = AllocateHWnd([&](TMessage& message) {
      ranOn = GetCurrentThreadId();
      message.Result = static_cast<LRESULT>(message.WParam * 2);
    });
    made.set_value(window);
    MSG msg{};
    // Sent messages from other threads run inside this wait; WM_QUIT ends the loop, then the
    // window is freed on its own thread before QueueThread's destructor joins.
    while (GetMessageW(&msg, nullptr, 0, 0) != 0) {
    }
    DeallocateHWnd(window);
  });
  const HWND window = made.get_future().get();
  // SendMessageW blocks until the owner runs the procedure: 21 * 2 gives 42.
  EXPECT_EQ(SendMessageW(window, WM_TEST, 21, 0), 42);
  EXPECT_EQ(ranOn.load(), owner.Id());
  // Posted after the checks so the owner stays in GetMessageW while SendMessageW runs.
  PostThreadMessageW(owner.Id(), WM_QUIT, 0, 0);
}

TEST(WindowTextTest, UtilityWindowHasAnEmptyCaptionAndItsClassName) {
  const HWND window = AllocateHWnd([](TMessage&) {});
  WCHAR buffer[251];
  // A non-null first character shows that GetWindowTextW writes the terminator even for an empty
  // caption.
  buffer[0] = u'x';
  EXPECT_EQ(GetWindowTextW(window, buffer, 251), 0);
  EXPECT_EQ(std::u16string(buffer), u"");
  // "TPUtilWindow" is 12 characters; the count excludes the terminator.
  ASSERT_EQ(GetClassNameW(window, buffer, 251), 12);
  EXPECT_EQ(std::u16string(buffer), u"TPUtilWindow");
  DeallocateHWnd(window);
}

TEST(WindowTextTest, CaptionIsCutToTheBuffer) {
  const HWND window = AllocateHWnd([](TMessage&) {});
  // 300 characters into a 251-unit buffer: 250 are copied plus the terminator, and 250 is
  // returned.
  const std::u16string caption(300, u'Ж');
  ASSERT_EQ(SetWindowTextW(window, caption.c_str()), 1);
  WCHAR buffer[251];
  ASSERT_EQ(GetWindowTextW(window, buffer, 251), 250);
  EXPECT_EQ(std::u16string(buffer), caption.substr(0, 250));
  WCHAR small[5];
  // A 5-unit buffer gives 4 characters plus terminator.
  ASSERT_EQ(GetClassNameW(window, small, 5), 4);
  EXPECT_EQ(std::u16string(small), u"TPUt");
  DeallocateHWnd(window);
}

TEST(WindowTextTest, CaptionQueryRunsTheProcedureWhichMayAnswerOrRaise) {
  bool raise = false;
  // GetWindowTextW sends WM_GETTEXT to the procedure, which writes into the LParam buffer and
  // returns its length in Result; raise is read on this same thread.
  const HWND window = AllocateHWnd([&](TMessage& message) {
    if (message.Msg != WM_GETTEXT)
      return;
    if (raise)
      throw Exception("caption failed");
    auto* buffer = reinterpret_cast<WCHAR*>(message.LParam);
    const std::u16string own = u"own";
    std::copy(own.begin(), own.end(), buffer);
    buffer[own.size()] = u'\0';
    message.Result = static_cast<LRESULT>(own.size());
  });
  WCHAR buffer[251];
  ASSERT_EQ(GetWindowTextW(window, buffer, 251), 3);
  EXPECT_EQ(std::u16string(buffer), u"own");
  raise = true;
  EXPECT_THROW(GetWindowTextW(window, buffer, 251), Exception);
  DeallocateHWnd(window);
}

// After DeallocateHWnd the handle is unknown: the text and class queries fail with
// ERROR_INVALID_WINDOW_HANDLE, while ShowOwnedPopups is still expected to return 1.
TEST(WindowTextTest, UnknownWindowGivesZeroAndInvalidWindowHandle) {
  const HWND window = AllocateHWnd([](TMessage&) {});
  DeallocateHWnd(window);
  WCHAR buffer[16];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetWindowTextW(window, buffer, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetClassNameW(window, buffer, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(ShowOwnedPopups(window, 0), 1);
}

}  // namespace
