// Opening with a malformed connection string: no server is needed, since nothing is sent.
#include <memory>
#include <string>

#include "database/diagnostics.h"
#include "database/mariadb.h"
#include "database/records.h"
#include "fakes/diagnostic_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model/motorist.h"

namespace orderloader::database {
namespace {

TEST(OpenTest, MalformedStringKeepsAHandleThatFailsTheSameWay) {
  fakes::DiagnosticCapture out;
  std::unique_ptr<MariaDb> db;
  const std::source_location here = std::source_location::current();
  Error err = Open("orders:s3cret@tcp(127.0.0.1:3306)", &db, here);
  EXPECT_EQ(err.message(), "invalid DSN: missing the slash before the database name");
  ASSERT_NE(db, nullptr);  // the service keeps it and pings it
  EXPECT_THAT(out.entries(),
              testing::ElementsAre(OpenFailureText(CallerText(here), err.message())));
  EXPECT_EQ(db->Ping().message(), err.message());
  std::vector<model::Motorist> list;
  EXPECT_EQ(Find(*db, &list, {}).message(), err.message());
  for (const std::string& e : out.entries()) {
    EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace orderloader::database
