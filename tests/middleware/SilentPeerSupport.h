// A peer that sends requests and never reads their answers, from a chosen loopback address:
// once its socket takes no more, the server is writing an answer that nobody takes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Classes.h"

namespace silent {

// Text of letters in random order: it does not shrink much when a "ZIPPED" message compresses
// it, so an answer that repeats it fills the socket's buffers.
inline std::string RandomLetters(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text(count, ' ');
  for (char& c : text)
    c = static_cast<char>(letter(random));
  return text;
}

class SilentReader {
 public:
  SilentReader(int port, const std::string& from) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (FFd < 0)
      throw std::runtime_error("no socket");
    // A small receive window: the server's answers stop flowing after a few of them.
    const int small = 4096;
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(FFd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(FFd);
      throw std::runtime_error("cannot connect from " + from);
    }
  }
  ~SilentReader() { ::close(FFd); }
  SilentReader(const SilentReader&) = delete;
  SilentReader& operator=(const SilentReader&) = delete;

  // Sends as much of the frame, again and again up to frames times in all, as the socket takes
  // without waiting; false when it took nothing.
  bool Push(const TBytes& frame, int frames) {
    bool took = false;
    while (FFrames < frames) {
      const ssize_t n =
          ::send(FFd, frame.data() + FSent, frame.size() - FSent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0)
        return took;
      took = true;
      FSent += static_cast<std::size_t>(n);
      if (FSent == frame.size()) {
        FSent = 0;
        ++FFrames;
      }
    }
    return took;
  }
  int Fd() const { return FFd; }
  int FramesSent() const { return FFrames; }

  // Whether the server closed the connection within the limit; nothing is read.
  bool ClosedByServer(std::chrono::milliseconds limit) {
    pollfd p{FFd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int FFd;
  std::size_t FSent = 0;  // bytes of the frame being sent that went
  int FFrames = 0;        // frames sent whole
};

// Lets every reader send the frame over and over, at most frames times, until none of their
// sockets took anything for quiet: the server stopped reading them, as it is writing answers
// they do not take. Readers with a limit go on until their last frame went whole (for at most
// a minute), so that no frame is left half-sent.
template <class Readers>
void SendUntilTheServerStopsReading(Readers& readers, const TBytes& frame,
                                    std::chrono::milliseconds quiet, int frames = 1 << 30) {
  const auto start = std::chrono::steady_clock::now();
  auto lastTaken = start;
  const auto unfinished = [&] {
    for (auto& r : readers)
      if (r->FramesSent() < frames && frames < (1 << 30))
        return std::chrono::steady_clock::now() - start < std::chrono::minutes(1);
    return false;
  };
  while (std::chrono::steady_clock::now() - lastTaken < quiet || unfinished()) {
    std::vector<pollfd> writable;
    for (auto& r : readers) {
      if (r->Push(frame, frames))
        lastTaken = std::chrono::steady_clock::now();
      writable.push_back({r->Fd(), POLLOUT, 0});
    }
    ::poll(writable.data(), writable.size(), 50);
  }
}

}  // namespace silent
