#pragma once
// The setup the engine's tests share: an inbox and an archive in a scratch directory, the
// configuration naming them, reference data that a completed refresh left (empty lists), a
// FakeClock, a FakeDb, the real file system and the log caught. A test fills in what it checks
// against (stores, products, another pattern) in its own constructor, then makes its engines.

#include <memory>
#include <string>
#include <string_view>

#include "base/filesystem.h"
#include "engine/ingest/cache.h"
#include "engine/ingest/ingest_testing.h"
#include "engine/ingest/run.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_db.h"
#include "fakes/log_capture.h"
#include "fakes/mem_filesystem.h"
#include "gtest/gtest.h"

namespace orderloader::ingest::testutil {

class IngestTest : public ::testing::Test {
 protected:
  IngestTest() {
    cfg_.FileParams.Path = inbox_;
    cfg_.FileParams.Archive = archive_;
    cfg_.FileParams.FileExp = "\\.csv$";
    cache_.latestRefesh = Local(2024, 3, 7, 0, 10, 0);
  }

  void put(const std::string& name, std::string_view content) {
    WriteFile(inbox_ + "/" + name, content);
  }
  // An engine over db_.
  std::unique_ptr<Vexo> engine(Variant variant = Variant::Service()) {
    return engineOver(&db_, variant);
  }
  // An engine over another database, or none (nullptr): any statement it tried to send would
  // then crash the test.
  std::unique_ptr<Vexo> engineOver(database::Db* db, Variant variant = Variant::Service()) {
    return std::make_unique<Vexo>(cfg_, cache_.References(), db, clock_, fs_, variant);
  }

  TempDir tmp_;
  std::string inbox_ = tmp_.Sub("inbox");
  std::string archive_ = tmp_.Sub("archive");
  config::Config cfg_;
  DataCache cache_;
  fakes::FakeClock clock_{Local(2024, 3, 7, 10, 30, 5)};
  fakes::FakeDb db_;
  PosixFileSystem fs_;
  fakes::LogCapture log_;
};

// The same over a file system in memory, for tests that set each file's modification time: an
// inbox "in" holding a.csv (order 1, settled an hour ago), an archive "archive", and the
// reference data its order needs.
class MemInboxTest : public ::testing::Test {
 protected:
  MemInboxTest() {
    cfg_.FileParams.Path = "in";
    cfg_.FileParams.Archive = "archive";
    cfg_.FileParams.FileExp = "\\.csv$";
    cache_.Store = {{1, "ST01"}};
    cache_.Product = {{1, "SKU-A"}};
    cache_.latestRefesh = Local(2024, 3, 7, 0, 10, 0);
    mem_.AddDir("in");
    mem_.AddDir("archive");
    mem_.AddFile("in/a.csv", Csv({{.order = "1"}}), clock_.Now() - absl::Hours(1));
  }

  fakes::FakeClock clock_{Local(2024, 3, 7, 10, 30, 5)};
  config::Config cfg_;
  DataCache cache_;
  fakes::FakeDb db_;
  fakes::MemFileSystem mem_;
};

}  // namespace orderloader::ingest::testutil
