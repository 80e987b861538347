// A named session on a connection pool: queries name the session (SessionName) and run on a
// connection of its pool. Sessions are found by name across the process.
#pragma once

#include <string>

#include "Classes.h"

class TkbmMWFIBConnectionPool;

class TkbmMWPooledSession : public TComponent {
 public:
  explicit TkbmMWPooledSession(TComponent* AOwner);
  ~TkbmMWPooledSession() override;

  TkbmMWFIBConnectionPool* ConnectionPool() const;
  void SetConnectionPool(TkbmMWFIBConnectionPool* value);
  // The name queries use; with AutoSessionName the component's name.
  std::string SessionName() const;
  void SetSessionName(std::string value);
  bool AutoSessionName() const;
  void SetAutoSessionName(bool value);

  // The session of that name (letter case ignored), or nullptr.
  static TkbmMWPooledSession* FindSession(const std::string& name);

  void Notification(TComponent* AComponent, bool removing) override;

 private:
  // Guarded by the registry's lock: queries on request threads look sessions up by name.
  TkbmMWFIBConnectionPool* FConnectionPool = nullptr;
  std::string FSessionName;
  bool FAutoSessionName = true;
};
