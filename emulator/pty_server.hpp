// Serves a HubEmulator on a pseudo-terminal: the host opens SlavePath() as
// it would open the hub's serial port. The emulator runs on the master side
// in a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "emulator/hub_emulator.hpp"

namespace vantro::emu {

class PtyServer {
 public:
  explicit PtyServer(HubEmulatorOptions options = {});
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // Opens the pseudo-terminal (raw, no echo, no line discipline) and starts
  // serving. False with a reason when the system refuses.
  bool Start(std::string* error = nullptr);
  // Stops serving and closes the pseudo-terminal; returns within about the
  // loop's poll bound (20 ms) plus the thread's current step. Idempotent.
  void Stop();

  const std::string& SlavePath() const { return slavePath_; }

  // Runs f(emulator) under the server's lock: change state, add faults,
  // queue data while the server runs.
  template <typename F>
  auto WithEmulator(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return f(emulator_);
  }

  // Trace lines of the emulator (packets in and out as hex). Called on the
  // server's thread. Set before Start().
  void SetTrace(std::function<void(const std::string&)> trace);

 private:
  void Loop();

  std::mutex mutex_;
  HubEmulator emulator_;
  int master_ = -1;
  int slave_ = -1;   // held open so the master never sees a hang-up between clients
  int wake_[2] = {-1, -1};
  std::string slavePath_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vantro::emu
