// Services and helpers shared by the middleware tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kbmMWCustomService.h"
#include "kbmMWServer.h"

// A one-shot gate that threads wait on until it opens.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void Wait() {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return FOpen; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

// Counts arrivals and lets a test wait until a number of them came.
class Counter {
 public:
  void Arrive() {
    std::lock_guard lock(FLock);
    ++FCount;
    FChanged.notify_all();
  }
  bool WaitFor(int count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, limit, [&] { return FCount >= count; });
  }
  int Count() {
    std::lock_guard lock(FLock);
    return FCount;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FCount = 0;
};

// Collects log lines of a transport; thread-safe.
class LogCapture {
 public:
  TkbmMWLogEvent Sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(FLock);
      FLines.push_back(text);
      FChanged.notify_all();
    };
  }
  // Waits until a line containing the text was logged.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, limit, [&] {
      for (const auto& line : FLines)
        if (line.find(text) != std::string::npos)
          return true;
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(FLock);
    return FLines;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FLines;
};

// "ECHO" answers its first argument; "ARGS" all of them as an array; "STREAM" writes its first
// argument (bytes) or that many bytes into the result stream; "FAIL" raises; "BLOCK" waits for
// the gate of the test.
class TEchoService : public TkbmMWSimpleService {
 public:
  using TkbmMWSimpleService::TkbmMWSimpleService;
  static std::string GetPrefServiceName() { return "ECHO"; }
  static std::string GetVersion() { return "1.0"; }

  static inline Gate* BlockGate = nullptr;
  static inline Counter* Blocked = nullptr;
  // Where the last "STREAM" left its result stream's bytes (any server thread may write it).
  static inline std::atomic<const std::uint8_t*> LastResultStreamData = nullptr;

  Variant PerformFunction(const std::string& Func, const TkbmMWClientIdentity& ClientIdent,
                          TVariantArray& Args) override {
    if (Func == "ECHO")
      return Args.empty() ? Variant() : Args[0];
    if (Func == "ARGS")
      return Variant(Args);
    if (Func == "WHO")
      return Variant(ClientIdent.Username + "/" + ClientIdent.Password + "/" + ClientIdent.Token);
    if (Func == "STREAM") {
      const TBytes bytes = Args[0].VarType() == TVarType::varBytes
                               ? Args[0].AsBytes()
                               : TBytes(static_cast<std::size_t>(Args[0].AsInt64()), 0x5A);
      FResultStream->Write(bytes.data(), bytes.size());
      LastResultStreamData = FResultStream->Bytes().data();
      return Variant("OK");
    }
    if (Func == "FAIL")
      throw Exception("Failed on purpose");
    if (Func == "BLOCK") {
      Blocked->Arrive();
      BlockGate->Wait();
      return Variant("unblocked");
    }
    return TkbmMWSimpleService::PerformFunction(Func, ClientIdent, Args);
  }
};
