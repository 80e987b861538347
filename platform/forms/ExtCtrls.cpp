#include "ExtCtrls.h"

#include <QTimer>
#include <algorithm>
#include <cstdint>

#include "Forms.h"
#include "FormsQt.h"

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {
  forms_detail::EnsureQtApplication();
  FTimer = std::make_unique<QTimer>();
  // A coarse timer may fire up to 5 % of its interval early; a precise one never fires before
  // the interval has passed, as callers that measure pauses with it need.
  FTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(), [this] {
    if (OnTimer)
      RunEventHandler(this, [this] { OnTimer(this); });
  });
  UpdateTimer();
}

TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool enabled) {
  if (enabled == FEnabled)
    return;
  FEnabled = enabled;
  UpdateTimer();
}

void TTimer::SetInterval(std::uint32_t interval) {
  if (interval == FInterval)
    return;
  FInterval = interval;
  UpdateTimer();
}

void TTimer::UpdateTimer() {
  FTimer->stop();
  if (FEnabled && FInterval > 0)
    FTimer->start(static_cast<int>(
        std::min<std::uint32_t>(FInterval, static_cast<std::uint32_t>(INT32_MAX))));
}
