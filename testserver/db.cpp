/*
 * Wraps one SQLite connection, its prepared statements and its transactions. Statements are
 * compiled once per SQL text and cached; a Statement borrows a cached one, gets its values through
 * bind, is stepped or run, and gives it back reset when destroyed. Transaction and Savepoint undo
 * their work on destruction unless they were committed or released, so leaving a scope by an
 * exception rolls back. SQLite failures are thrown as Error.
 */
#include "testserver/db.h"

#include <sqlite3.h>

#include "schema_sql.h"

namespace corvane::testserver {

Db::Db(const std::string& path) {
  const char* name = path.empty() ? ":memory:" : path.c_str();
  if (sqlite3_open_v2(name, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails; it holds the message and has to
    // be closed. The destructor won't do it, as it doesn't run for a constructor that throws.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error::composed("database " + path + ": " + msg);
  }
  // Waits up to 2 seconds for another connection's lock before a call fails as busy.
  sqlite3_busy_timeout(db_, 2000);
  char* err = nullptr;
  if (sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, &err) != SQLITE_OK ||
      sqlite3_exec(db_, schema_sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown failure";
    sqlite3_free(err);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error::composed("database schema: " + msg);
  }
}

Db::~Db() {
  // Statements go first, because sqlite3_close refuses to close a connection that still has some.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Db::fail(std::string_view what) const {
  throw Error::composed("database: " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

Statement Db::prepare(const char* sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) {
    // Handing it out again would reset it under the one still stepping through its rows.
    if (sqlite3_stmt_busy(found->second)) defect(std::string("database: in use: ") + sql);
    return Statement(*this, found->second);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    fail(sql);
  }
  cache_.emplace(sql, stmt);
  return Statement(*this, stmt);
}

void Db::exec(const char* sql) { prepare(sql).run(); }

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

std::int64_t Db::total_changes() const { return sqlite3_total_changes64(db_); }

Statement::~Statement() {
  // The reset ends a read left half way and makes the cached statement usable again; clearing the
  // bindings lets a parameter left unbound next time be NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail("bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may be gone by the time the
  // statement runs.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    db_.fail("bind");
  }
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // An empty blob still binds as a blob, not as NULL.
  static const std::uint8_t none = 0;
  const void* data = blob.empty() ? &none : blob.data();
  if (sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    db_.fail("bind");
  }
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail(sqlite3_sql(stmt_));
}

void Statement::run() {
  while (step()) {
  }
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* t = sqlite3_column_text(stmt_, column);
  // Asked for after the text, since fetching the text may convert the value and change its length.
  int n = sqlite3_column_bytes(stmt_, column);
  return t ? std::string(reinterpret_cast<const char*>(t), n) : std::string();
}

Bytes Statement::blob(int column) const {
  const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return b ? Bytes(b, b + n) : Bytes();
}

Transaction::Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // A failed rollback leaves SQLite to roll back on its own when the connection ends.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Reached if COMMIT succeeded; if it throws, `open_` stays true and the destructor rolls back.
  open_ = false;
}

// Every savepoint has the same name: they nest strictly, and SQLite rolls back to and releases
// the innermost one of a name.
Savepoint::Savepoint(Db& db) : db_(db) { db_.exec("SAVEPOINT point"); }

Savepoint::~Savepoint() {
  if (!open_) return;
  try {
    rollback();
  } catch (...) {
    // The enclosing transaction's rollback undoes it then.
  }
}

void Savepoint::release() {
  db_.exec("RELEASE point");
  open_ = false;
}

void Savepoint::rollback() {
  // Cleared first, so that a failure below doesn't make the destructor try again.
  open_ = false;
  db_.exec("ROLLBACK TO point");
  // ROLLBACK TO undoes the changes but leaves the savepoint in place; without the release, the
  // next "point" would nest inside it.
  db_.exec("RELEASE point");
}

}  // namespace corvane::testserver
