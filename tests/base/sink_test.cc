#include "base/sink.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orderloader {
namespace {

using ::testing::ElementsAre;

// A sink over a string standing in for the real output; each entry there is framed "[text]".
struct Fixture {
  TextSink sink;
  std::string real;
  std::vector<std::string> swapped;

  void write(std::string_view text) {
    sink.Write(text, [&](std::string_view t) { real += "[" + std::string(t) + "]"; });
  }
  void writePieces(std::vector<std::string_view> pieces) {
    sink.WritePieces(
        [&](TextSink::Emit emit) {
          for (std::string_view p : pieces) emit(p);
        },
        [&](TextSink::Producer produce) {
          real += "[";
          produce([&](std::string_view p) { real += std::string(p) + "|"; });
          real += "]";
        });
  }
  TextSink::Fn collector() {
    return [this](std::string_view t) { swapped.emplace_back(t); };
  }
};

TEST(TextSinkTest, SwappedFunctionReceivesBareTextsUntilSwappedBack) {
  Fixture f;
  f.write("one");
  TextSink::Fn previous = f.sink.Swap(f.collector());
  EXPECT_FALSE(previous);  // the real output was in place
  f.write("two");
  f.writePieces({"thr", "", "ee"});
  TextSink::Fn mine = f.sink.Swap(std::move(previous));
  EXPECT_TRUE(mine);  // the collector comes back to its owner
  f.write("four");
  f.writePieces({"fi", "ve"});
  EXPECT_EQ(f.real, "[one][four][fi|ve|]");             // pieces stream to the real output as made
  EXPECT_THAT(f.swapped, ElementsAre("two", "three"));  // and are joined for a function
}

TEST(TextSinkTest, NestedSwapsRestoreInOrder) {
  Fixture f;
  std::vector<std::string> inner;
  TextSink::Fn outerPrevious = f.sink.Swap(f.collector());
  TextSink::Fn innerPrevious = f.sink.Swap([&](std::string_view t) { inner.emplace_back(t); });
  f.write("a");
  f.sink.Swap(std::move(innerPrevious));
  f.write("b");
  f.sink.Swap(std::move(outerPrevious));
  f.write("c");
  EXPECT_THAT(inner, ElementsAre("a"));
  EXPECT_THAT(f.swapped, ElementsAre("b"));
  EXPECT_EQ(f.real, "[c]");
}

// Entries from several threads reach the output whole: an entry made in pieces is never cut
// into by another thread's write.
TEST(TextSinkTest, EntriesOfConcurrentThreadsNeverInterleave) {
  Fixture f;
  constexpr int kThreads = 4;
  constexpr int kEntries = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      const std::string mark(1, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) {
        if (i % 2 == 0) {
          f.write(mark + mark);
        } else {
          f.writePieces({mark, mark});
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  size_t entries = 0;
  for (size_t at = 0; at < f.real.size(); ++entries) {
    ASSERT_EQ(f.real[at], '[') << at;
    const size_t end = f.real.find(']', at);
    ASSERT_NE(end, std::string::npos);
    const std::string body = f.real.substr(at + 1, end - at - 1);
    const char mark = body[0];
    const std::string whole(2, mark), pieces = {mark, '|', mark, '|'};
    EXPECT_TRUE(body == whole || body == pieces) << body;
    at = end + 1;
  }
  EXPECT_EQ(entries, size_t{kThreads * kEntries});
}

}  // namespace
}  // namespace orderloader
