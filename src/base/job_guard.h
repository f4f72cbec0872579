#pragma once
// The job guard: at most one job body works at a time, whichever job fired; a firing that finds
// the guard taken logs its skip message and is not made up later.

#include <functional>
#include <mutex>
#include <string_view>

namespace orderloader {

class JobGuard {
 public:
  // Takes the guard, or logs skipMessage and returns false.
  bool TryEnter(std::string_view skipMessage);
  void Leave();

 private:
  std::mutex runningMutex;  // held only to test and set, or clear, running
  bool running = false;
};

// Runs body under the guard. An exception from the body is logged and the guard released, so
// one bad run never stops the service.
void Guarded(JobGuard& guard, std::string_view skipMessage, const std::function<void()>& body);

}  // namespace orderloader
