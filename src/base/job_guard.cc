/*
 * Lets one job body run at a time through a flag rather than by holding the mutex, so a second
 * firing returns at once instead of waiting for the body to end.
 */
#include "base/job_guard.h"

#include <exception>

#include "base/log.h"

namespace orderloader {

bool JobGuard::TryEnter(std::string_view skipMessage) {
  std::lock_guard<std::mutex> lock(runningMutex);
  if (running) {
    Logln(skipMessage);
    return false;
  }
  running = true;
  return true;
}

void JobGuard::Leave() {
  std::lock_guard<std::mutex> lock(runningMutex);
  running = false;
}

void Guarded(JobGuard& guard, std::string_view skipMessage, const std::function<void()>& body) {
  // A refused caller must not reach Leave, which clears the flag whoever set it.
  if (!guard.TryEnter(skipMessage)) return;
  try {
    body();
  } catch (const std::exception& e) {
    Errorln("Unexpected fault in a job, the job is abandoned:", e.what());
  } catch (...) {
    Errorln("Unexpected fault in a job, the job is abandoned");
  }
  guard.Leave();
}

}  // namespace orderloader
