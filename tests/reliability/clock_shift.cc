// Preloaded into a program (LD_PRELOAD), shifts the wall clock it reads: CLOCK_REALTIME and its
// coarse form, gettimeofday and time, by the whole seconds written in the file that
// OL_CLOCK_SHIFT_FILE names (read again at most every 100 ms). So a test steps a real program's
// clock back and forth without touching the machine's; the monotonic clocks stay as they are.

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

ClockGettime realClockGettime() {
  static const ClockGettime real =
      reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

std::atomic<long long> shiftSeconds{0};
std::atomic<long long> readAtMillis{LLONG_MIN / 2};

long long shift() {
  timespec mono{};
  realClockGettime()(CLOCK_MONOTONIC, &mono);
  const long long now = mono.tv_sec * 1000LL + mono.tv_nsec / 1000000;
  long long readAt = readAtMillis.load();
  if (now - readAt >= 100 && readAtMillis.compare_exchange_strong(readAt, now)) {
    if (const char* path = std::getenv("OL_CLOCK_SHIFT_FILE")) {
      if (FILE* f = std::fopen(path, "r")) {
        long long s = 0;
        if (std::fscanf(f, "%lld", &s) == 1) shiftSeconds.store(s);
        std::fclose(f);
      }
    }
  }
  return shiftSeconds.load();
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec* ts) {
  const int rc = realClockGettime()(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift();
  return rc;
}

int gettimeofday(struct timeval* tv, void*) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;  // declared never null
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* t) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (t != nullptr) *t = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
