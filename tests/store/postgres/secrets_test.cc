// tests/store/postgres/secrets_test.cc
#include "store/postgres/secrets.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/postgres/connection.h"
#include "store/postgres/postgres_test.h"

namespace store::postgres {
namespace {

TEST(MaskPassword, HidesEveryPasswordOfBothForms) {
  const struct {
    std::string_view conninfo, masked;
  } cases[] = {
      {"host=db password=s3cret dbname=t", "host=db password=*** dbname=t"},
      {"password = 's3 cr\\'et' user=u", "password = *** user=u"},
      {"password=s3\\ cret user=u", "password=*** user=u"},
      {"password='unterminated", "password=***"},
      {"host=db user=u", "host=db user=u"},
      {"host=db passwordless", "host=db ***"},  // Does not parse: the rest could hold one.
      {"postgresql://u:s3cret@db:5432/t", "postgresql://u:***@db:5432/t"},
      {"postgres://u:s3cret@h1,h2:5433/t?sslmode=verify-full",
       "postgres://u:***@h1,h2:5433/t?sslmode=verify-full"},
      {"postgresql://u:p@ss/w@db/t", "postgresql://u:***@db/t"},
      {"postgresql://u@db/t?password=s3cret&sslmode=require",
       "postgresql://u@db/t?password=***&sslmode=require"},
      {"postgresql://u:a@db/t?pass%77ord=b", "postgresql://u:***@db/t?pass%77ord=***"},
      {"postgresql://u@db/t", "postgresql://u@db/t"},
      {"postgresql:///t?host=/run/pg", "postgresql:///t?host=/run/pg"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskPassword(c.conninfo), c.masked) << c.conninfo;
}

TEST(RedactPasswords, RemovesThePasswordAsWrittenAndAsDecoded) {
  EXPECT_EQ(redactPasswords("bad token \"s3%21cret\" and s3!cret", "postgresql://u:s3%21cret@db/t"),
            "bad token \"***\" and ***");
  EXPECT_EQ(redactPasswords("quoted s3 cret here", "password='s3 cret' host=db"),
            "quoted *** here");
  EXPECT_EQ(redactPasswords("nothing to hide", "host=db"), "nothing to hide");
}

// libpq quotes the part of a URI it cannot decode, password and all.
TEST(RedactPasswords, LibpqsOwnErrorTextKeepsNoPassword) {
  const std::string conninfo = "postgresql://u:s3cret%zz@db/t";
  const Result<std::unique_ptr<Connection>> opened =
      Connection::open(conninfo, ConnectOptions{}, postgres_test::soon());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.status().kind(), Status::Kind::kUnavailable);
  EXPECT_NE(opened.status().message().find("percent"), std::string::npos)
      << opened.status().message();
  EXPECT_EQ(opened.status().message().find("s3cret"), std::string::npos)
      << opened.status().message();
}

}  // namespace
}  // namespace store::postgres
