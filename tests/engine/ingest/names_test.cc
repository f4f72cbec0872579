// The names a run gives: note numbers and the counters read back from stored ones, date keys,
// and the stamped names of archived files and rejection logs.

#include "engine/ingest/names.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/ingest/ingest_testing.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using testutil::Utc;

TEST(NamesTest, NoteNumbersDateKeysAndArchiveNames) {
  EXPECT_EQ(NoteNumber("20230814", 1), "VEXO/20230814/1");
  EXPECT_EQ(NoteNumber("20230814", 12), "VEXO/20230814/12");  // no leading zeros
  EXPECT_EQ(NoteNumber("00010101", 100), "VEXO/00010101/100");

  struct DateCase {
    absl::Time delivery;
    std::string_view want;
  };
  const DateCase kDates[] = {
      {Utc(2023, 8, 14), "20230814"},
      {Utc(2023, 8, 14, 23, 59, 59), "20230814"},  // read as UTC, whatever the host's zone
      {Utc(999, 1, 2), "09990102"},
      {kZeroTime, "00010101"},  // a date that did not parse
  };
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DateKey(c.delivery), c.want);
  }

  EXPECT_EQ(ArchiveName("2024-03-07_103005", "a.csv", 0), "2024-03-07_103005_a.csv");
  EXPECT_EQ(ArchiveName("2024-03-07_103005", "a.csv", 1), "2024-03-07_103005_1_a.csv");
  EXPECT_EQ(ArchiveName("2024-03-07_103005", "a.csv", 12), "2024-03-07_103005_12_a.csv");
}

// A name that fills the file system's limit once the stamp is put before it is cut to fit: the
// stamp and the extension stay, the cut never splits a character, and two names that differ only
// past the cut stay apart. Names that fit are left whole.
TEST(NamesTest, ArchiveNamesTooLongAreShortenedToFit) {
  const std::string stamp = "2024-03-07_103005";
  const std::string fits(255 - stamp.size() - 1, 'x');
  EXPECT_EQ(ArchiveName(stamp, fits, 0), stamp + "_" + fits);  // 255 bytes: whole
  struct Case {
    std::string_view what;
    std::string name;
    int clash;
    std::string_view extension;
  };
  const Case kCases[] = {
      {"one byte over", std::string(fits.size() - 4, 'x') + "y.csv", 0, ".csv"},
      {"a NAME_MAX name", std::string(251, 'n') + ".csv", 0, ".csv"},
      {"a clash number too", std::string(251, 'n') + ".csv", 12, ".csv"},
      {"no extension", std::string(255, 'n'), 0, ""},
      {"a long extension is not kept", std::string(200, 'n') + "." + std::string(50, 'e'), 0, ""},
      {"two-byte characters",
       std::string(2, 'a') +
           [] {
             std::string s;
             for (int i = 0; i < 126; ++i) s += "Ã¼";  // ü
             return s;
           }() +
           ".csv",
       0, ".csv"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string got = ArchiveName(stamp, c.name, c.clash);
    EXPECT_LE(got.size(), kNameMax);
    const std::string prefix =
        c.clash == 0 ? stamp + "_" : stamp + "_" + std::to_string(c.clash) + "_";
    EXPECT_TRUE(got.starts_with(prefix)) << got;
    EXPECT_TRUE(got.ends_with(c.extension)) << got;
    // The cut lands on a character's start: what is kept of the name is a prefix of it, whole.
    const std::string kept = got.substr(prefix.size(), got.rfind('~') - prefix.size());
    EXPECT_TRUE(c.name.starts_with(kept));
    EXPECT_NE(static_cast<unsigned char>(c.name[kept.size()]) & 0xC0, 0x80);
    // The same name gives the same archive name; another one that differs past the cut does not.
    EXPECT_EQ(ArchiveName(stamp, c.name, c.clash), got);
    std::string other = c.name;
    other[other.size() - c.extension.size() - 1] ^= 1;
    EXPECT_NE(ArchiveName(stamp, other, c.clash), got);
  }
}

// The counter a run numbers on from. Whatever is no decimal integer counts as 0, so the date's
// numbering restarts at 1 instead of failing the run.
TEST(NamesTest, NoteCounterOfAStoredNote) {
  struct Case {
    std::string_view note;
    int64_t want;
  };
  constexpr Case kCases[] = {
      {"VEXO/20230814/7", 7},
      {"VEXO/20230814/12", 12},
      {"VEXO/20230814/007", 7},
      {"VEXO/20230814/+8", 8},  // a sign is a decimal integer too
      {"VEXO/20230814/-3", -3},
      {"VEXO/20230814/9/extra", 9},  // only the third piece counts
      {"VEXO/20230814/9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"VEXO/20230814/9223372036854775808", 0},  // out of range
      {"VEXO/20230814/+-5", 0},
      {"VEXO/20230814/5x", 0},
      {"VEXO/20230814/ 5", 0},
      {"VEXO/20230814/", 0},
      {"VEXO/20230814/+", 0},
      {"VEXO/20230814", 0},  // no third piece
      {"", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(NoteCounter(c.note), c.want);
  }
}

// Archive and rejection-log names carry the host's local time, which follows TZ as for every
// other program, daylight saving included.
TEST(NamesTest, FileStampIsLocalTimeByTz) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved == nullptr ? "" : saved;
  ASSERT_EQ(setenv("TZ", "Europe/Berlin", 1), 0);
  EXPECT_EQ(FileStamp(Utc(2024, 7, 1, 10, 0, 0)), "2024-07-01_120000");  // summer time
  EXPECT_EQ(FileStamp(Utc(2024, 1, 5, 23, 59, 59)), "2024-01-06_005959");
  if (saved == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", before.c_str(), 1);
  }
}

}  // namespace
}  // namespace orderloader::ingest
