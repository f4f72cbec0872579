// The driver of a fuzz target where libFuzzer is not linked in. It always replays the files (and
// the files inside the directories) named on the command line, which is how ctest keeps the
// committed corpus passing. With -seconds=N it then mutates those inputs for N seconds from a
// generator seeded by -seed=S (default 1): blind mutation, no coverage feedback, but under
// AddressSanitizer and UndefinedBehaviorSanitizer it still finds what a g++-only machine can.
// An input that kills the process is written to crash-<seed>-<n> in the working directory.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define OL_HAVE_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OL_HAVE_SANITIZER 1
#endif
#endif
#ifdef OL_HAVE_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input being run and where it goes when the process dies; plain storage, because the
// death callback and the signal handler may only use async-signal-safe calls.
char crashName[64];
std::vector<uint8_t>* current = nullptr;

void IgnoreWrite(ssize_t) {}  // nothing is left to do about a failed write while dying

void saveCurrent() {
  if (current == nullptr || crashName[0] == '\0') return;
  int fd = ::open(crashName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < current->size()) {
    ssize_t n = ::write(fd, current->data() + done, current->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  static constexpr char kSaved[] = "fuzz_main: input written to ";
  IgnoreWrite(::write(2, kSaved, sizeof(kSaved) - 1));
  IgnoreWrite(::write(2, crashName, std::strlen(crashName)));
  IgnoreWrite(::write(2, "\n", 1));
}

void onAbort(int sig) {
  saveCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

bool readFile(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool collect(const char* arg, std::vector<std::vector<uint8_t>>* inputs) {
  std::error_code ec;
  std::filesystem::path path(arg);
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // the same order on every machine
  } else {
    files.push_back(path);
  }
  for (const auto& file : files) {
    std::vector<uint8_t> bytes;
    if (!readFile(file, &bytes)) {
      std::fprintf(stderr, "fuzz_main: cannot read %s\n", file.c_str());
      return false;
    }
    inputs->push_back(std::move(bytes));
  }
  return true;
}

// Bytes that parsers give meaning to; blind mutation finds them rarely on its own.
constexpr std::string_view kSpecial = "\"\r\n,:;@/?=&%()[]{}-*#'\\ \t0123456789\x00\xff";

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

  std::vector<uint8_t> Mutate(const std::vector<std::vector<uint8_t>>& pool) {
    std::vector<uint8_t> s = pool[below(pool.size())];
    const size_t steps = 1 + below(8);
    for (size_t i = 0; i < steps; ++i) step(&s, pool);
    if (s.size() > maxLen_) s.resize(maxLen_);
    return s;
  }

 private:
  size_t below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }
  uint8_t byte() {
    return below(2) ? static_cast<uint8_t>(kSpecial[below(kSpecial.size())])
                    : static_cast<uint8_t>(below(256));
  }

  void step(std::vector<uint8_t>* s, const std::vector<std::vector<uint8_t>>& pool) {
    switch (below(7)) {
      case 0:  // flip one bit
        if (!s->empty()) (*s)[below(s->size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // overwrite a byte
        if (!s->empty()) (*s)[below(s->size())] = byte();
        break;
      case 2:  // insert a byte
        s->insert(s->begin() + static_cast<std::ptrdiff_t>(below(s->size() + 1)), byte());
        break;
      case 3: {  // erase a range
        if (s->empty()) break;
        size_t at = below(s->size());
        size_t n = 1 + below(std::min<size_t>(16, s->size() - at));
        s->erase(s->begin() + static_cast<std::ptrdiff_t>(at),
                 s->begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // repeat a range
        if (s->empty()) break;
        size_t at = below(s->size());
        size_t n = 1 + below(std::min<size_t>(64, s->size() - at));
        std::vector<uint8_t> piece(s->begin() + static_cast<std::ptrdiff_t>(at),
                                   s->begin() + static_cast<std::ptrdiff_t>(at + n));
        size_t times = 1 + below(4);
        for (size_t t = 0; t < times; ++t) {
          s->insert(s->begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        }
        break;
      }
      case 5: {  // splice in a piece of another input
        const std::vector<uint8_t>& other = pool[below(pool.size())];
        if (other.empty()) break;
        size_t from = below(other.size());
        size_t n = 1 + below(std::min<size_t>(64, other.size() - from));
        s->insert(s->begin() + static_cast<std::ptrdiff_t>(below(s->size() + 1)),
                  other.begin() + static_cast<std::ptrdiff_t>(from),
                  other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      default:  // cut the tail
        if (!s->empty()) s->resize(below(s->size()));
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t maxLen_;
};

void run(std::vector<uint8_t>& input) {
  current = &input;
  // A copy of exactly the input's size, so reading one byte past it is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  uint64_t seed = 1;
  size_t maxLen = 4096;
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-seconds=")) {
      seconds = std::atof(argv[i] + 9);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-max_len=")) {
      maxLen = std::strtoull(argv[i] + 9, nullptr, 10);
    } else if (!collect(argv[i], &inputs)) {
      return 2;
    }
  }

#ifdef OL_HAVE_SANITIZER
  __sanitizer_set_death_callback(saveCurrent);
#endif
  std::signal(SIGABRT, onAbort);
  std::signal(SIGSEGV, onAbort);

  std::snprintf(crashName, sizeof(crashName), "crash-replay");
  for (auto& input : inputs) run(input);
  std::printf("fuzz_main: %zu inputs replayed\n", inputs.size());
  if (seconds <= 0) return 0;

  if (inputs.empty()) inputs.emplace_back();
  Mutator mutator(seed, maxLen);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 64; ++batch, ++runs) {
      std::snprintf(crashName, sizeof(crashName), "crash-%llu-%llu",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(runs));
      std::vector<uint8_t> input = mutator.Mutate(inputs);
      run(input);
    }
  }
  std::printf("fuzz_main: %llu mutated inputs run, seed %llu\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
  return 0;
}
