// A relay on loopback that delays every byte by a fixed time in each direction, as a venue
// network between two machines would: the benchmark puts it between a client and the server
// it calls. Data keeps flowing while earlier bytes wait (the delay is latency, not a window).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class DelayRelay {
 public:
  // Listens on a loopback port of the system's choice and forwards each connection to
  // 127.0.0.1:targetPort, every direction delayed by oneWayDelay.
  DelayRelay(int targetPort, std::chrono::microseconds oneWayDelay);
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay();

  int Port() const { return FPort; }

 private:
  struct Link;
  void AcceptLoop();
  void StartLink(int client);
  // Forwards one direction of a link on the calling thread until from ends.
  static void Pump(int from, int to, std::chrono::microseconds delay);

  const int FTargetPort;
  const std::chrono::microseconds FDelay;
  int FListener = -1;
  int FPort = 0;
  std::thread FAcceptThread;
  // FLock guards FLinks and FStopping: the accept thread adds links, the destructor ends them.
  std::mutex FLock;
  std::vector<std::unique_ptr<Link>> FLinks;
  bool FStopping = false;
};

}  // namespace bench
