// The kinds of the client library's errors, by their numbers.
#include "database/client_error.h"

#include <string_view>

#include "base/exit_status.h"
#include "gtest/gtest.h"

namespace orderloader::database {
namespace {

// A server that did not answer is told from one that refused the account, with the client's text
// kept as it was; every other error is of no kind.
TEST(ClientErrorTest, KindsOfTheClientsErrors) {
  struct Case {
    unsigned code;
    const char* state;
    const char* message;
    const Sentinel* kind;
    std::string_view want;
  };
  const Case kCases[] = {
      {2002, "HY000", "Can't connect to server on '127.0.0.1' (111)", &kServerUnreachable,
       "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (111)"},
      {2013, "HY000", "Lost connection to server during query", &kServerUnreachable,
       "Error 2013 (HY000): Lost connection to server during query"},
      {2006, "", "Server has gone away", &kServerUnreachable, "Error 2006: Server has gone away"},
      {1045, "28000", "Access denied for user 'u'@'127.0.0.1' (using password: YES)",
       &kAccountRefused,
       "Error 1045 (28000): Access denied for user 'u'@'127.0.0.1' (using password: YES)"},
      {1044, "42000", "Access denied for user 'u'@'%' to database 'x'", &kAccountRefused,
       "Error 1044 (42000): Access denied for user 'u'@'%' to database 'x'"},
      {1146, "42S02", "Table 'x.store' doesn't exist", nullptr,
       "Error 1146 (42S02): Table 'x.store' doesn't exist"},
      {1062, "23000", "Duplicate entry '7' for key 'PRIMARY'", nullptr,
       "Error 1062 (23000): Duplicate entry '7' for key 'PRIMARY'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    const Error err = ClientError(c.code, c.state, c.message);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.Is(kServerUnreachable), c.kind == &kServerUnreachable);
    EXPECT_EQ(err.Is(kAccountRefused), c.kind == &kAccountRefused);
  }
}

}  // namespace
}  // namespace orderloader::database
