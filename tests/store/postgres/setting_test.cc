// tests/store/postgres/setting_test.cc
#include "store/postgres/setting.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace store::postgres {
namespace {

TEST(ParseDatabase, UnsetOrEmptyMeansTheSqliteFile) {
  EXPECT_TRUE(std::holds_alternative<std::nullopt_t>(parseDatabase(nullptr)));
  EXPECT_TRUE(std::holds_alternative<std::nullopt_t>(parseDatabase("")));
}

// deploy/tally-postgres.conf's example.
constexpr const char* kDropInExample =
    "host=db.example.internal hostaddr=192.0.2.20 port=5432 dbname=tally user=tally "
    "sslmode=verify-full sslrootcert=/etc/tally/postgres-ca.pem target_session_attrs=read-write";

TEST(ParseDatabase, AcceptsWhatLibpqReadsAndKeepsItAsGiven) {
  for (const char* value : {
           "postgresql://tally@db.example:5432/tally",
           "postgres://tally:s3cret@h1:5432,h2:5433/tally?target_session_attrs=read-write",
           "postgresql:///tally?host=/run/postgresql",
           "postgresql://",
           "host=/run/postgresql dbname=tally user=tally",
           "host=db1,db2,db3 port=5432 dbname=tally target_session_attrs=primary",
           "host=db1,db2 port=5432,6432 sslmode=verify-full sslrootcert=/etc/tally/ca.pem",
           "hostaddr=192.0.2.7 port='' dbname=tally",
           "service=tally",
           "dbname = 'tally db' password='it\\'s' user=tally",
           kDropInExample,
       }) {
    const DatabaseSetting setting = parseDatabase(value);
    const auto* server = std::get_if<ServerSetting>(&setting);
    ASSERT_NE(server, nullptr) << value << ": " << std::get<std::string>(setting);
    EXPECT_EQ(server->conninfo, value);
  }
}

// The reason is printed at start: one line, naming the variable and what is wrong, and never
// the password, not even where libpq's own text quotes the value.
TEST(ParseDatabase, RejectsWithAOneLineReasonThatHidesThePassword) {
  const struct {
    const char* value;
    std::string_view says;
  } cases[] = {
      {"./database/data.db", "missing \"=\""},
      {"sqlite:///var/lib/tally/data.db", "missing \"=\""},
      {"   ", "blank"},
      {"host=db nosuch=1", "invalid connection option \"nosuch\""},
      {"host=db password=hunter2-x nosuch=1", "part of the password"},
      {"host=db password='hunter2-x", "part of the password"},
      {"host=db password='hun''hunter2' user=u", "part of the password"},
      {"host=db nosuch password='hunter2'", "part of the password"},
      {"host=db\npassword=hunter2-x\nport=99999", "\"99999\" is not a number from 1 to 65535"},
      {"host=db password=hunter2-x port=5432x", "\"5432x\""},
      // libpq skips the blanks after "=": the port would be "dbname=tally".
      {"host=db port= dbname=tally", "the port \"dbname=tally\""},
      {"host=a,b port=1,2,3 password=hunter2-x", "3 ports cannot be paired with 2 hosts"},
      {"host=a,b hostaddr=192.0.2.1 password=hunter2-x", "cannot be paired"},
      {"host=db sslmode=verify password=hunter2-x", "sslmode \"verify\" is none of"},
      {"host=db target_session_attrs=master password=hunter2-x", "target_session_attrs"},
      {"postgresql://u:hunter2-x@db:99999/tally", "\"99999\""},
      {"postgresql://u:hunter2-x@db:0/tally", "\"0\""},
      {"postgresql://u:hunter2-x@db/tally?sslmode=on", "sslmode \"on\""},
      {"postgresql://u:hunter2-x@db/tally?nosuch=1", "nosuch"},
      {"postgresql://u:hunter2-x@[::1/tally", "IPv6"},
      {"postgresql://u:hunter2-x%zz@db/tally", "percent"},
  };
  for (const auto& c : cases) {
    const DatabaseSetting setting = parseDatabase(c.value);
    const auto* reason = std::get_if<std::string>(&setting);
    ASSERT_NE(reason, nullptr) << c.value;
    EXPECT_TRUE(reason->starts_with("TALLY_DATABASE=\"")) << *reason;
    EXPECT_NE(reason->find(c.says), std::string::npos) << *reason;
    EXPECT_EQ(reason->find('\n'), std::string::npos) << *reason;
    EXPECT_EQ(reason->find("hunter2"), std::string::npos) << *reason;
  }
}

TEST(ParseDatabaseRead, UnsetOrEmptyMeansReadsGoWhereWritesGo) {
  for (const bool writeServer : {true, false}) {
    EXPECT_TRUE(std::holds_alternative<std::nullopt_t>(parseDatabaseRead(nullptr, writeServer)));
    EXPECT_TRUE(std::holds_alternative<std::nullopt_t>(parseDatabaseRead("", writeServer)));
  }
}

// The operator's target_session_attrs stays; without one, reads prefer a standby.
TEST(ParseDatabaseRead, DefaultsToPreferStandbyAndKeepsWhatIsGiven) {
  const struct {
    const char* value;
    std::string_view conninfo;
  } cases[] = {
      {"host=db1,db2,db3 dbname=tally",
       "host=db1,db2,db3 dbname=tally target_session_attrs=prefer-standby"},
      {"host=db2 target_session_attrs=standby", "host=db2 target_session_attrs=standby"},
      {"host=db1,db2 target_session_attrs=any", "host=db1,db2 target_session_attrs=any"},
      {"postgresql://db1,db2/tally",
       "postgresql://db1,db2/tally?target_session_attrs=prefer-standby"},
      {"postgresql://db1,db2/tally?sslmode=verify-full",
       "postgresql://db1,db2/tally?sslmode=verify-full&target_session_attrs=prefer-standby"},
      {"postgresql://db1/tally?", "postgresql://db1/tally?target_session_attrs=prefer-standby"},
      {"postgresql://db1/tally?target_session_attrs=read-only",
       "postgresql://db1/tally?target_session_attrs=read-only"},
  };
  for (const auto& c : cases) {
    const DatabaseSetting setting = parseDatabaseRead(c.value, true);
    const auto* server = std::get_if<ServerSetting>(&setting);
    ASSERT_NE(server, nullptr) << c.value << ": " << std::get<std::string>(setting);
    EXPECT_EQ(server->conninfo, c.conninfo);
    // libpq reads the result as the operator would expect.
    EXPECT_TRUE(std::holds_alternative<ServerSetting>(parseDatabase(server->conninfo.c_str())))
        << server->conninfo;
  }
}

TEST(ParseDatabaseRead, RejectsWithAOneLineReasonThatHidesThePassword) {
  const struct {
    const char* value;
    bool writeServer;
    std::string_view says;
  } cases[] = {
      {"host=db2 password=hunter2-x", false, "TALLY_DATABASE names no PostgreSQL server"},
      {"postgresql://u:hunter2-x@db2/tally", false, "TALLY_DATABASE names no PostgreSQL server"},
      {"host=db2 password=hunter2-x port=0", true, "is not a PostgreSQL connection string"},
      {"host=db2 target_session_attrs=secondary password=hunter2-x", true, "target_session_attrs"},
      {"./database/data.db", true, "leave it unset for TALLY_DATABASE's server"},
  };
  for (const auto& c : cases) {
    const DatabaseSetting setting = parseDatabaseRead(c.value, c.writeServer);
    const auto* reason = std::get_if<std::string>(&setting);
    ASSERT_NE(reason, nullptr) << c.value;
    EXPECT_TRUE(reason->starts_with("TALLY_DATABASE_READ=\"")) << *reason;
    EXPECT_NE(reason->find(c.says), std::string::npos) << *reason;
    EXPECT_EQ(reason->find('\n'), std::string::npos) << *reason;
    EXPECT_EQ(reason->find("hunter2"), std::string::npos) << *reason;
  }
}

class DescribeServer : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
};

TEST_F(DescribeServer, NamesTheServerFromTheStringThenTheEnvironmentButNoPassword) {
  ::setenv("PGHOST", "/run/pg", 1);
  ::setenv("PGPORT", "6543", 1);
  ::setenv("PGUSER", "ops", 1);
  const struct {
    std::string_view conninfo, described;
  } cases[] = {
      {"postgresql://tally:hunter2@db.example:6432/tally?target_session_attrs=read-write",
       "host=db.example port=6432 dbname=tally user=tally target_session_attrs=read-write"},
      {"host=h1,h2 dbname=tally password=hunter2", "host=h1,h2 port=6543 dbname=tally user=ops"},
      {"dbname=tally", "host=/run/pg port=6543 dbname=tally user=ops"},
      {"hostaddr=192.0.2.7 dbname=tally", "hostaddr=192.0.2.7 port=6543 dbname=tally user=ops"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeServer(c.conninfo), c.described) << c.conninfo;
}

}  // namespace
}  // namespace store::postgres
