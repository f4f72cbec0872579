/*
 * Turns stop and reload signals into ordinary calls on a thread of their own, so the reactions may
 * log and lock, which a signal handler could not safely do. The first stop signal sets a flag,
 * wakes the waiters and runs the registered action; later ones are ignored.
 */
#include "startup/signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace orderloader::startup {
namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// How often the watching thread looks whether it is to end.
constexpr timespec kPollInterval{0, 200'000'000};

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return StrCat(sig);
  }
}

SignalWatcher::SignalWatcher(std::string program, status::Notifier notify)
    : program_(std::move(program)), notify_(std::move(notify)) {
  const sigset_t set = watchedSignals();
  // Blocked before the thread starts, so that it inherits the mask; an unblocked signal would take
  // its default action and end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  // The thread sees this after at most one poll interval, about 200 ms, unless an action is
  // running.
  closing_.store(true);
  thread_.join();
}

void SignalWatcher::OnStop(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(actionMu_);
  onStop_ = std::move(action);
}

bool SignalWatcher::WaitForStop(absl::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return stopped_.wait_for(lock, absl::ToChronoMilliseconds(d), [this] { return stopping(); });
}

void SignalWatcher::watch() {
  const sigset_t set = watchedSignals();
  while (!closing_.load()) {
    const int sig = sigtimedwait(&set, nullptr, &kPollInterval);
    if (sig < 0) continue;  // EAGAIN: time to look at closing_; EINTR: again
    if (sig == SIGHUP) {
      Logln(StrCat("Reload asked (SIGHUP): the configuration is read at start only; restart ",
                   program_, " to apply a change"));
      continue;
    }
    if (stopping()) continue;  // a second stop signal while stopping changes nothing
    Logln(StrCat("Stopping on signal ", SignalName(sig),
                 ": the step under way ends, then the program exits"));
    if (notify_) notify_("STOPPING=1");
    {
      // Set under mu_, so that a waiter between testing the flag and going to sleep cannot miss
      // the notification.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_.store(true);
    }
    stopped_.notify_all();
    // The action runs with actionMu_ held and must not call OnStop itself, which would deadlock.
    std::lock_guard<std::mutex> lock(actionMu_);
    if (onStop_) onStop_();
  }
}

}  // namespace orderloader::startup
