// The SQLite layer: one connection, prepared statements with bound parameters, transactions.
//
// SQL text only ever comes from string literals in this program; values reach it through
// `bind`, never through string building. Statements are prepared once per text and reused.
// A `Transaction` rolls back unless committed, so an endpoint that throws leaves the store as
// it found it; a `Savepoint` does the same for what was written since it was made.
//
// One `Db` belongs to the server's main-loop thread; it is not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::testserver {

class Statement;

class Db {
 public:
  // Opens (creating) the file, or a private in-memory store for an empty path, and applies
  // the schema. Throws `Error` when the file can't be opened or the schema doesn't apply.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A reset statement for `sql`, with every parameter unbound.
  Statement prepare(const char* sql);
  // Runs a statement without parameters or rows (transaction control).
  void exec(const char* sql);
  // Rows changed by the last statement.
  std::int64_t changes() const;
  // Rows changed by every statement since the store was opened, rolled back ones included: an
  // unchanged count means nothing was written in between.
  std::int64_t total_changes() const;

 private:
  friend class Statement;
  [[noreturn]] void fail(std::string_view what) const;

  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> cache_;
};

// A borrowed prepared statement; reset when it goes out of scope.
class Statement {
 public:
  Statement(Db& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in the SQL ("?1").
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::span<const std::uint8_t> blob);

  // Advances to the next row; false when there is none.
  bool step();
  // Runs a statement that yields no rows.
  void run();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  Bytes blob(int column) const;

 private:
  Db& db_;
  sqlite3_stmt* stmt_;
};

class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Db& db_;
  bool open_ = true;
};

// A point inside the open transaction to come back to: `rollback` (or the destructor, unless
// `release` came first) undoes what was written since. Savepoints nest; each must end before
// the one it was made inside, and before the transaction does.
class Savepoint {
 public:
  explicit Savepoint(Db& db);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  // Keeps what was written since, for the enclosing transaction or savepoint to commit.
  void release();
  void rollback();

 private:
  Db& db_;
  bool open_ = true;
};

}  // namespace corvane::testserver
