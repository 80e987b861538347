// SQL monitor settings. This layer has no SQL monitor: the component holds its settings (what
// would be traced) and stays inactive.
#pragma once

#include <set>

#include "Classes.h"

enum TFIBTraceFlag {
  tfQPrepare,
  tfQExecute,
  tfQFetch,
  tfError,
  tfStmt,
  tfConnect,
  tfTransact,
  tfBlob,
  tfService,
  tfMisc
};
using TFIBTraceFlags = std::set<TFIBTraceFlag>;

class TFIBSQLMonitor : public TComponent {
 public:
  explicit TFIBSQLMonitor(TComponent* AOwner) : TComponent(AOwner) {}

  bool Active() const { return FActive; }
  void SetActive(bool value) { FActive = value; }
  const TFIBTraceFlags& TraceFlags() const { return FTraceFlags; }
  void SetTraceFlags(TFIBTraceFlags value) { FTraceFlags = std::move(value); }

 private:
  bool FActive = false;
  TFIBTraceFlags FTraceFlags;
};
