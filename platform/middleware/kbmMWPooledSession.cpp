/*
 * Every session joins a process-wide registry at construction and leaves it at destruction. One
 * mutex guards the registry and each session's name, auto-name flag and pool pointer, so any
 * thread can read or change them. FindSession matches names case-insensitively. Through the free
 * notification, a session learns when its pool is removed.
 */
#include "kbmMWPooledSession.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "kbmMWFIBConnectionPool.h"

namespace {

// Every session of the process; the lock also guards the sessions' settings.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TkbmMWPooledSession*>& Registry() {
  static std::vector<TkbmMWPooledSession*> sessions;
  return sessions;
}

}  // namespace

TkbmMWPooledSession::TkbmMWPooledSession(TComponent* AOwner) : TComponent(AOwner) {
  std::lock_guard lock(RegistryLock());
  Registry().push_back(this);
}

TkbmMWPooledSession::~TkbmMWPooledSession() {
  // Detaching first keeps the pool from notifying a session that no longer exists.
  SetConnectionPool(nullptr);
  std::lock_guard lock(RegistryLock());
  std::erase(Registry(), this);
}

TkbmMWFIBConnectionPool* TkbmMWPooledSession::ConnectionPool() const {
  std::lock_guard lock(RegistryLock());
  return FConnectionPool;
}

void TkbmMWPooledSession::SetConnectionPool(TkbmMWFIBConnectionPool* value) {
  std::lock_guard lock(RegistryLock());
  // The old pool stops notifying this session before the new one starts.
  if (FConnectionPool != nullptr)
    FConnectionPool->RemoveFreeNotification(this);
  FConnectionPool = value;
  if (FConnectionPool != nullptr)
    FConnectionPool->FreeNotification(this);
}

std::string TkbmMWPooledSession::SessionName() const {
  std::lock_guard lock(RegistryLock());
  // With the auto name set, the component's own Name is the session name.
  return FAutoSessionName ? Name() : FSessionName;
}

void TkbmMWPooledSession::SetSessionName(std::string value) {
  std::lock_guard lock(RegistryLock());
  FSessionName = std::move(value);
}

bool TkbmMWPooledSession::AutoSessionName() const {
  std::lock_guard lock(RegistryLock());
  return FAutoSessionName;
}

void TkbmMWPooledSession::SetAutoSessionName(bool value) {
  std::lock_guard lock(RegistryLock());
  FAutoSessionName = value;
}

TkbmMWPooledSession* TkbmMWPooledSession::FindSession(const std::string& name) {
  std::lock_guard lock(RegistryLock());
  for (auto* session : Registry()) {
    const std::string& own = session->FAutoSessionName ? session->Name() : session->FSessionName;
    // An empty name never matches, even a session whose own name is empty; the first match in
    // registration order wins.
    if (!name.empty() && SameText(own, name))
      return session;
  }
  return nullptr;
}

void TkbmMWPooledSession::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  // Clearing the pointer makes ConnectionPool return null rather than a removed pool.
  if (removing && AComponent == FConnectionPool) {
    std::lock_guard lock(RegistryLock());
    FConnectionPool = nullptr;
  }
}
