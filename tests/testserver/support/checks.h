// Checking what a test server answers and what it keeps: refusals of calls, inbox contents,
// and a dump of its whole database to show that a refused request changed nothing.
//
// Used from the test's thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/api.h"
#include "core/json/json.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {

// The refusal of a call; a failed test (and an empty refusal) when the call succeeded or
// failed some other way.
api::ApiError refusal_of(const std::function<void()>& call);

json::JsonValue object(std::initializer_list<std::pair<const char*, json::JsonValue>> members);

// Text as a bytes value.
json::JsonValue bytes_value(std::string_view text);

// The "notice" or "delivery" objects of a device's inbox, oldest first (nothing acknowledged).
std::vector<json::JsonValue> inbox_notices(TestAccount& account);
std::vector<json::JsonValue> inbox_deliveries(TestAccount& account);

// Every row of every table of a server's SQLite file, as text: equal dumps, equal state.
std::string db_dump(const std::filesystem::path& file);

// Runs a table of {name, call, status, code}: every call must be refused with its status and
// code and leave the database file as it was; `after_each` runs after every case. Gives the
// file's dump from before the cases, so a test can show that a good request does change it.
template <class Cases>
std::string expect_refused_unchanged(const Cases& cases, const std::filesystem::path& db,
                                     const std::function<void()>& after_each = {}) {
  const std::string before = db_dump(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const api::ApiError e = refusal_of(c.call);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(db_dump(db), before);
    if (after_each) after_each();
  }
  return before;
}

// Two instances that know each other as peers: hs1.test and hs2.test, each started with its
// extra arguments.
struct TwoServers {
  explicit TwoServers(std::vector<std::string> extra1 = {}, std::vector<std::string> extra2 = {});

  std::uint16_t port1;
  RunningServer hs2;
  RunningServer hs1;
};

}  // namespace corvane::test
