// A sequencer on a connection pool's datastore; kept as settings (no operation uses it).
#pragma once

#include "Classes.h"

class TkbmMWFIBConnectionPool;

class TkbmMWDatastoreSequencer : public TComponent {
 public:
  explicit TkbmMWDatastoreSequencer(TComponent* AOwner) : TComponent(AOwner) {}

  TkbmMWFIBConnectionPool* ConnectionPool = nullptr;
  int ConnectionWaitTimeout = 0;  // seconds; 0: wait as long as it takes
};
