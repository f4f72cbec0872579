#pragma once
// The signals a running program answers. SIGTERM (systemctl stop) and SIGINT (Ctrl-C) stop it
// cleanly: a line naming the signal, STOPPING=1 to systemd, then the program ends its work and
// exits 0. SIGHUP (systemctl reload, a closed terminal) is answered with a line saying that the
// configuration is read at start only, and the program goes on.
// Made by a program's Run before any other thread starts; safe from any thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/time/time.h"
#include "status/monitor.h"

namespace orderloader::startup {

// "SIGTERM" for SIGTERM; the number for a signal without a name here.
std::string SignalName(int sig);

class SignalWatcher {
 public:
  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts
  // later, and waits for them on a thread of its own. notify may be empty.
  SignalWatcher(std::string program, status::Notifier notify);
  ~SignalWatcher();  // ends the watching thread; the signals stay blocked
  SignalWatcher(const SignalWatcher&) = delete;  // owns a thread
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Called on the watching thread at the first stop signal, after its line and STOPPING=1:
  // what must be given up at once (the lease of several instances). OnStop(nullptr) takes it
  // back, and returns only once a call under way has ended, so what it uses may then go.
  void OnStop(std::function<void()> action);
  // Waits until a stop signal has come or d has passed; true when one has come.
  bool WaitForStop(absl::Duration d);
  bool stopping() const { return stopping_.load(); }

 private:
  void watch();

  const std::string program_;
  status::Notifier notify_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closing_{false};
  std::mutex actionMu_;           // held while onStop_ runs
  std::function<void()> onStop_;  // guarded by actionMu_
  std::mutex mu_;
  std::condition_variable stopped_;
  std::thread thread_;
};

}  // namespace orderloader::startup
