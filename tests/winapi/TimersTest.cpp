/*
 * Exercises windowless timers from SetTimer and KillTimer, whose callbacks run only while the Qt
 * event loop runs, here inside QTest::qWaitFor. Callbacks record into global vectors that SetUp
 * clears before each test. Tests cover identifier assignment, a callback killing its own timer,
 * replacing a timer's callback by reusing its identifier, refused requests, a timer staying with
 * the thread that set it, and GetTickCount advancing.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTest>
#include <QThread>
#include <atomic>
#include <vector>

#include "Windows.h"

namespace {

// Upper bound in milliseconds for each qWaitFor.
constexpr int kWaitMs = 5000;

// What the callbacks saw; timer callbacks are plain functions, so they report through globals.
struct TTick {
  HWND window;
  UINT message;
  UINT_PTR id;
};
std::vector<TTick> gTicks;

void RecordTick(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD) {
  gTicks.push_back({hWnd, uMsg, idEvent});
}

// Kills its own timer from inside the callback, so each timer using it should tick once.
void RecordAndKillOwnTimer(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD) {
  gTicks.push_back({hWnd, uMsg, idEvent});
  EXPECT_EQ(KillTimer(nullptr, idEvent), 1);
}

std::vector<UINT_PTR> gOtherTicks;
void RecordOtherTick(HWND, UINT, UINT_PTR idEvent, DWORD) {
  gOtherTicks.push_back(idEvent);
}

int CountTicksOf(const std::vector<TTick>& ticks, UINT_PTR id) {
  int count = 0;
  for (const TTick& tick : ticks)
    count += tick.id == id ? 1 : 0;
  return count;
}

class TimersTest : public testing::Test {
 protected:
  void SetUp() override {
    gTicks.clear();
    gOtherTicks.clear();
  }
};

TEST_F(TimersTest, WindowlessTimerGetsAnIdentifierAndCallsBackWithIt) {
  const UINT_PTR id = SetTimer(nullptr, 0, 1, RecordTick);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(gTicks.empty()) << "a callback runs only from the event loop";
  ASSERT_TRUE(QTest::qWaitFor([] { return gTicks.size() >= 2; }, kWaitMs));
  EXPECT_EQ(KillTimer(nullptr, id), 1);
  for (const TTick& tick : gTicks) {
    EXPECT_EQ(tick.window, nullptr);
    EXPECT_EQ(tick.message, WM_TIMER);
    EXPECT_EQ(tick.id, id);
  }
}

TEST_F(TimersTest, CallbackKillsOnlyItsOwnTimer) {
  const UINT_PTR first = SetTimer(nullptr, 0, 1, RecordAndKillOwnTimer);
  const UINT_PTR second = SetTimer(nullptr, 0, 1, RecordAndKillOwnTimer);
  const UINT_PTR keeper = SetTimer(nullptr, 0, 1, RecordOtherTick);
  ASSERT_NE(first, second);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // The keeper ticks on after both killed themselves; had they survived they would tick again.
  ASSERT_TRUE(QTest::qWaitFor([] { return gOtherTicks.size() >= 5; }, kWaitMs));
  EXPECT_EQ(KillTimer(nullptr, keeper), 1);
  EXPECT_EQ(CountTicksOf(gTicks, first), 1);
  EXPECT_EQ(CountTicksOf(gTicks, second), 1);
  EXPECT_EQ(KillTimer(nullptr, first), 0) << "already gone";
}

TEST_F(TimersTest, SettingAnExistingIdentifierReplacesItsCallback) {
  // A 1000000 ms interval keeps RecordTick from firing during the test, so any tick must come from
  // the replacement.
  const UINT_PTR id = SetTimer(nullptr, 0, 1000000, RecordTick);
  ASSERT_NE(id, 0u);
  // Reusing the identifier returns it and swaps in the new callback and a 1 ms interval.
  EXPECT_EQ(SetTimer(nullptr, id, 1, RecordOtherTick), id);
  ASSERT_TRUE(QTest::qWaitFor([] { return !gOtherTicks.empty(); }, kWaitMs));
  EXPECT_EQ(KillTimer(nullptr, id), 1);
  EXPECT_TRUE(gTicks.empty());
  EXPECT_EQ(gOtherTicks.front(), id);
}

TEST_F(TimersTest, RefusesWhatItCannotDo) {
  auto* window = reinterpret_cast<HWND>(std::uintptr_t{0x1000});
  // A window timer and a null callback are both refused with 0.
  EXPECT_EQ(SetTimer(window, 1, 10, RecordTick), 0u) << "window timers";
  EXPECT_EQ(SetTimer(nullptr, 0, 10, nullptr), 0u) << "no callback";
  EXPECT_EQ(KillTimer(nullptr, 987654321), 0);
  EXPECT_EQ(KillTimer(window, 1), 0);
}

std::atomic<QThread*> gTickThread{nullptr};
void RecordThread(HWND, UINT, UINT_PTR idEvent, DWORD) {
  gTickThread = QThread::currentThread();
  KillTimer(nullptr, idEvent);
}

// The worker runs its own event loop; context lives there, so the blocking invoke runs SetTimer on
// the worker and returns only once id is set.
TEST_F(TimersTest, TimerBelongsToTheThreadThatSetIt) {
  QThread worker;
  worker.start();
  QObject context;
  context.moveToThread(&worker);
  std::atomic<UINT_PTR> id{0};
  // The main thread cannot kill it, whether or not it has fired yet.
  QMetaObject::invokeMethod(
      &context, [&] { id = SetTimer(nullptr, 0, 50, RecordThread); }, Qt::BlockingQueuedConnection);
  ASSERT_NE(id.load(), 0u);
  // The main thread cannot kill the worker's timer, fired or not.
  EXPECT_EQ(KillTimer(nullptr, id), 0) << "another thread's timer";
  // RecordThread runs on the worker and kills the timer there; the main thread only polls the
  // atomic.
  ASSERT_TRUE(QTest::qWaitFor([] { return gTickThread.load() != nullptr; }, kWaitMs));
  EXPECT_EQ(gTickThread.load(), &worker);
  worker.quit();
  worker.wait();
  // Reset so a later run starts from null.
  gTickThread = nullptr;
}

TEST(TickCountTest, AdvancesWithTime) {
  const DWORD start = GetTickCount();
  // DWORD subtraction keeps the elapsed count correct even if the counter wraps between the two
  // reads.
  ASSERT_TRUE(QTest::qWaitFor([&] { return GetTickCount() - start >= 20; }, kWaitMs));
}

}  // namespace
