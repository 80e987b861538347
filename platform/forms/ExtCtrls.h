// The timer component.
#pragma once

#include <cstdint>
#include <memory>

#include "Classes.h"

class QTimer;

// Fires OnTimer on the main thread every Interval milliseconds while Enabled, never before the
// interval has passed since it was started. Setting Interval or Enabled restarts the count;
// Interval 0 stops the timer. An exception from OnTimer goes to the application's exception
// handling and the timer goes on.
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* AOwner);
  ~TTimer() override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool enabled);
  std::uint32_t Interval() const { return FInterval; }
  void SetInterval(std::uint32_t interval);

  TNotifyEvent OnTimer;

 private:
  void UpdateTimer();

  bool FEnabled = true;
  std::uint32_t FInterval = 1000;
  std::unique_ptr<QTimer> FTimer;
};
