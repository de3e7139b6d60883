/*
 * Stores ID-to-public-key bindings in one SQLite table where both the ID and the key are unique,
 * so each key maps to at most one ID and back. open() creates the file and the table if needed.
 * Every query prepares a fresh statement through the Statement guard, which finalizes it on scope
 * exit. claim() binds an ID to a key once and otherwise reports the key's existing ID or that the
 * ID is taken.
 */
#include "pairing/SqliteBindingStore.h"

#include <sqlite3.h>

namespace lumora::pairing {
namespace {

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  // A failed prepare leaves stmt null, which operator bool reports.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  ~Statement() { sqlite3_finalize(stmt); }
  explicit operator bool() const { return stmt != nullptr; }
};

}  // namespace

std::unique_ptr<SqliteBindingStore> SqliteBindingStore::open(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, so the connection must stay on the server's
  // single thread.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open";
    // sqlite3_open_v2 can return a handle even when it fails, and that handle must still be
    // closed.
    sqlite3_close(db);
    return nullptr;
  }
  // Another writer (a second instance, a backup) may hold the file a moment;
  // wait a little rather than fail at once, never long: the server has one thread.
  sqlite3_busy_timeout(db, 200);
  // WAL lets readers continue while another process writes.
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS bindings (id TEXT PRIMARY KEY, pub BLOB NOT NULL UNIQUE, "
      "created INTEGER NOT NULL DEFAULT (strftime('%s','now')));";
  char* message = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &message) != SQLITE_OK) {
    if (error) *error = message ? message : "schema";
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  return std::unique_ptr<SqliteBindingStore>(new SqliteBindingStore(db));
}

SqliteBindingStore::~SqliteBindingStore() { sqlite3_close(db_); }

std::optional<std::string> SqliteBindingStore::idForKey(const Bytes& publicKey) {
  Statement s(db_, "SELECT id FROM bindings WHERE pub = ?1");
  if (!s) return std::nullopt;
  // SQLITE_STATIC means SQLite does not copy the key, so publicKey must stay alive until the step
  // has run.
  sqlite3_bind_blob(s.stmt, 1, publicKey.data(), static_cast<int>(publicKey.size()), SQLITE_STATIC);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)));
}

std::optional<Bytes> SqliteBindingStore::keyForID(const std::string& id) {
  Statement s(db_, "SELECT pub FROM bindings WHERE id = ?1");
  if (!s) return std::nullopt;
  sqlite3_bind_text(s.stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
  auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s.stmt, 0));
  return Bytes(blob, blob + sqlite3_column_bytes(s.stmt, 0));
}

BindingStore::Claim SqliteBindingStore::claim(const std::string& id, const Bytes& publicKey) {
  {
    // Conflicts on either unique column are ignored. A changed row means a new binding.
    Statement s(db_, "INSERT INTO bindings (id, pub) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
    if (!s) return {};
    sqlite3_bind_text(s.stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s.stmt, 2, publicKey.data(), static_cast<int>(publicKey.size()), SQLITE_STATIC);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return {};
    if (sqlite3_changes(db_) == 1) return {Outcome::bound, id};
  }
  // If the key is already bound, possibly to a different ID, that ID is returned as bound.
  // Otherwise the ID belongs to another key.
  if (auto existing = idForKey(publicKey)) return {Outcome::bound, *existing};
  return {Outcome::idTaken, {}};
}

long long SqliteBindingStore::count() {
  Statement s(db_, "SELECT COUNT(*) FROM bindings");
  // A failed prepare or step reads as 0 bindings.
  if (!s || sqlite3_step(s.stmt) != SQLITE_ROW) return 0;
  return sqlite3_column_int64(s.stmt, 0);
}

}  // namespace lumora::pairing
