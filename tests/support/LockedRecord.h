// A record of what happened, in order, that several threads may add to.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class LockedRecord {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(FLock);
    FEntries.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(FLock);
    return FEntries;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FEntries;
};

}  // namespace testsupport
