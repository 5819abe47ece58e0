#include "tests/testserver/support/checks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

namespace corvane::test {
namespace {

std::vector<json::JsonValue> inbox_members(TestAccount& account, std::string_view member) {
  std::vector<json::JsonValue> out;
  const json::JsonValue answer = account.api.request("GET", "inbox");
  for (const json::JsonValue& item : json::get_array(answer, "items")) {
    if (const json::JsonValue* v = json::get(item, member)) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> joined(std::vector<std::string> args, std::vector<std::string> extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

api::ApiError refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    if (e.api_error()) return *e.api_error();
    ADD_FAILURE() << "not a server refusal: " << e.message();
    return {};
  }
  ADD_FAILURE() << "the call succeeded";
  return {};
}

json::JsonValue object(std::initializer_list<std::pair<const char*, json::JsonValue>> members) {
  json::JsonValue v = json::JsonValue::object();
  for (const auto& [k, value] : members) v.set(k, value);
  return v;
}

json::JsonValue bytes_value(std::string_view text) {
  return json::JsonValue::bytes(Bytes(text.begin(), text.end()));
}

std::vector<json::JsonValue> inbox_notices(TestAccount& account) {
  return inbox_members(account, "notice");
}

std::vector<json::JsonValue> inbox_deliveries(TestAccount& account) {
  return inbox_members(account, "delivery");
}

std::string db_dump(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("can't open " + file.string());
  }
  std::string dump;
  auto each_row = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      const std::string why = sqlite3_errmsg(db);
      sqlite3_close(db);
      throw std::runtime_error(why);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
  };
  std::vector<std::string> tables;
  each_row("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
           [&](sqlite3_stmt* s) {
             tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
           });
  for (const std::string& table : tables) {
    dump += "[" + table + "]\n";
    // Table names come from the file itself.
    each_row("SELECT * FROM \"" + table + "\" ORDER BY rowid", [&](sqlite3_stmt* s) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(s, c));
        dump.append(text ? std::string(text, sqlite3_column_bytes(s, c)) : "NULL");
        dump += '|';
      }
      dump += '\n';
    });
  }
  sqlite3_close(db);
  return dump;
}

// hs2 starts first on any port; hs1 on a port chosen beforehand, so that hs2 can know it.
TwoServers::TwoServers(std::vector<std::string> extra1, std::vector<std::string> extra2)
    : port1(RunningServer::free_port()),
      hs2(joined(
          {"--name", "hs2.test", "--peer", "hs1.test=http://127.0.0.1:" + std::to_string(port1)},
          std::move(extra2))),
      hs1(joined({"--listen", "127.0.0.1:" + std::to_string(port1), "--name", "hs1.test", "--peer",
                  "hs2.test=" + hs2.url()},
                 std::move(extra1))) {}

}  // namespace corvane::test
