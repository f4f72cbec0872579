// The errno text our errors end with, and the descriptor owner that closes on every way out.

#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "gtest/gtest.h"

namespace orderloader {
namespace {

TEST(ErrnoTextTest, LowerCasesOnlyTheFirstLetter) {
  struct Case {
    int errnum;
    const char* want;
  };
  constexpr Case kCases[] = {
      {ENOENT, "no such file or directory"},
      {EEXIST, "file exists"},
      {ECONNREFUSED, "connection refused"},
      {EACCES, "permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ErrnoText(c.errnum), c.want);
  }
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class OwnedFdTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(ends_), 0); }
  void TearDown() override {
    for (int fd : ends_) {
      if (isOpen(fd)) ::close(fd);
    }
  }
  int ends_[2] = {-1, -1};
};

TEST_F(OwnedFdTest, ClosesWhenItGoesAndWhenReplaced) {
  {
    OwnedFd fd(ends_[0]);
    EXPECT_TRUE(fd.valid());
    fd.reset(ends_[1]);
    EXPECT_FALSE(isOpen(ends_[0]));  // replaced: the first one is closed at once
    EXPECT_TRUE(isOpen(ends_[1]));
  }
  EXPECT_FALSE(isOpen(ends_[1]));
}

TEST_F(OwnedFdTest, MoveHandsOverAndReleaseGivesUp) {
  OwnedFd first(ends_[0]);
  OwnedFd second(ends_[1]);
  second = std::move(first);  // the descriptor second held is closed, first's moves over
  EXPECT_FALSE(isOpen(ends_[1]));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), ends_[0]);
  EXPECT_EQ(second.release(), ends_[0]);
  EXPECT_FALSE(second.valid());
  EXPECT_TRUE(isOpen(ends_[0]));  // released, not closed: TearDown closes it
}

}  // namespace
}  // namespace orderloader
