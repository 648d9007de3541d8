#pragma once
// A TCP relay on 127.0.0.1 that holds every chunk for a fixed time in each direction, so a
// loopback server looks like one across a link with that much round-trip delay. It only adds
// delay: bandwidth is whatever the machine manages. Stops (and joins its threads) when dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quon::bench {

class DelayRelay {
 public:
  // Listens on an ephemeral 127.0.0.1 port and forwards to 127.0.0.1:target_port, each way
  // delayed by `one_way`.
  static std::unique_ptr<DelayRelay> start(std::uint16_t target_port,
                                           std::chrono::microseconds one_way, std::string* why);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  DelayRelay() = default;
  void accept_loop();
  void serve(int client);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t target_port_ = 0;
  std::chrono::microseconds one_way_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace quon::bench
