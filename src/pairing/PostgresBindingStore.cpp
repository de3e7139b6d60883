/*
 * Keeps the bindings between IDs and public keys in one PostgreSQL table. open connects, brings
 * the schema up to date under an advisory lock, and then prepares the named statements. Every
 * lookup after that goes through run, which sends parameters and reads results in binary form and
 * retries once after a reset when the connection has dropped. claim relies on the table's two
 * unique columns: an insert that conflicts returns no row, and a follow-up lookup by key tells
 * whether the key already owns an ID or the ID belongs to another key.
 */
#include "pairing/PostgresBindingStore.h"

#include <libpq-fe.h>

#include <iostream>
#include <vector>

namespace lumora::pairing {
namespace {

// Each entry brings the schema from version (index) to version (index + 1).
constexpr const char* kMigrations[] = {
    "CREATE TABLE bindings (id text PRIMARY KEY, pub bytea NOT NULL UNIQUE, "
    "created timestamptz NOT NULL DEFAULT now())",
};

// Prepared by name at open and again after each reconnect; params must match the placeholders in
// sql, since prepare passes it as the parameter count.
constexpr struct {
  const char* name;
  const char* sql;
  int params;
} kStatements[] = {
    {"id_for_key", "SELECT id FROM bindings WHERE pub = $1", 1},
    {"key_for_id", "SELECT pub FROM bindings WHERE id = $1", 1},
    {"claim", "INSERT INTO bindings (id, pub) VALUES ($1, $2) ON CONFLICT DO NOTHING RETURNING id", 2},
    {"count", "SELECT count(*)::text FROM bindings", 0},
};

// Owns one PGresult and clears it at scope exit; text reads only row 0 and takes the length from
// PQgetlength, because binary results such as bytea can hold zero bytes.
struct Result {
  PGresult* r;
  explicit Result(PGresult* result) : r(result) {}
  ~Result() { PQclear(r); }
  bool ok() const {
    auto s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  bool hasRow() const { return ok() && PQntuples(r) > 0; }
  std::string text(int column = 0) const {
    return std::string(PQgetvalue(r, 0, column), static_cast<size_t>(PQgetlength(r, 0, column)));
  }
};

bool exec(PGconn* db, const std::string& sql, std::string* error) {
  Result r(PQexec(db, sql.c_str()));
  if (r.ok()) return true;
  if (error) *error = PQerrorMessage(db);
  return false;
}

// Each step runs in its own transaction that also replaces the single version row, so a failure
// keeps the last committed version. For example, from version 0 with one migration, kMigrations[0]
// runs and 1 is stored; the next start reads 1 and runs nothing.
bool migrate(PGconn* db, std::string* error) {
  if (!exec(db, "SELECT pg_advisory_lock(4711)", error)) return false;
  bool ok = exec(db, "CREATE TABLE IF NOT EXISTS lumora_schema (version integer NOT NULL)", error);
  int version = 0;
  if (ok) {
    Result r(PQexec(db, "SELECT coalesce(max(version), 0) FROM lumora_schema"));
    ok = r.hasRow();
    if (ok) version = std::stoi(r.text());
  }
  const int latest = static_cast<int>(std::size(kMigrations));
  for (int v = version; ok && v < latest; ++v)
    ok = exec(db, "BEGIN", error) && exec(db, kMigrations[v], error) &&
         exec(db, "DELETE FROM lumora_schema", error) &&
         exec(db, "INSERT INTO lumora_schema VALUES (" + std::to_string(v + 1) + ")", error) &&
         exec(db, "COMMIT", error);
  // Ends any transaction that a failed step left open; this call's own error is ignored.
  if (!ok) exec(db, "ROLLBACK", nullptr);
  exec(db, "SELECT pg_advisory_unlock(4711)", nullptr);
  return ok;
}

}  // namespace

std::unique_ptr<PostgresBindingStore> PostgresBindingStore::open(const std::string& url, std::string* error) {
  PGconn* db = PQconnectdb(url.c_str());
  if (PQstatus(db) != CONNECTION_OK) {
    if (error) *error = PQerrorMessage(db);
    PQfinish(db);
    return nullptr;
  }
  // "already exists, skipping" and the like are not worth a line on stderr.
  PQsetNoticeProcessor(db, [](void*, const char*) {}, nullptr);
  std::unique_ptr<PostgresBindingStore> store(new PostgresBindingStore(db));
  // On failure, store goes out of scope and its destructor closes the connection.
  if (!migrate(db, error) || !store->prepare(error)) return nullptr;
  return store;
}

PostgresBindingStore::~PostgresBindingStore() { PQfinish(db_); }

bool PostgresBindingStore::prepare(std::string* error) {
  for (const auto& s : kStatements) {
    Result r(PQprepare(db_, s.name, s.sql, s.params, nullptr));
    if (!r.ok()) {
      if (error) *error = PQerrorMessage(db_);
      return false;
    }
  }
  return true;
}

PGresult* PostgresBindingStore::run(const char* name, std::initializer_list<std::string_view> params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (auto p : params) {
    values.push_back(p.data());
    lengths.push_back(static_cast<int>(p.size()));
    formats.push_back(1);
  }
  // Prepared statements belong to the session, so after PQreset they are prepared again. The
  // second attempt's result is returned whatever its status, and nullptr means the reset or the
  // prepare failed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PGresult* r = PQexecPrepared(db_, name, static_cast<int>(values.size()), values.data(), lengths.data(),
                                 formats.data(), 1);
    if (PQstatus(db_) == CONNECTION_OK || attempt == 1) return r;
    // The server went away (restart, fail-over): reconnect and prepare again.
    PQclear(r);
    std::cerr << "lumora-pairing: database connection lost, reconnecting" << std::endl;
    PQreset(db_);
    if (PQstatus(db_) != CONNECTION_OK || !prepare(nullptr)) break;
  }
  return nullptr;
}

std::optional<std::string> PostgresBindingStore::idForKey(const Bytes& publicKey) {
  Result r(run("id_for_key", {std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size())}));
  if (!r.r || !r.hasRow()) return std::nullopt;
  return r.text();
}

std::optional<Bytes> PostgresBindingStore::keyForID(const std::string& id) {
  Result r(run("key_for_id", {id}));
  if (!r.r || !r.hasRow()) return std::nullopt;
  auto text = r.text();
  return Bytes(text.begin(), text.end());
}

BindingStore::Claim PostgresBindingStore::claim(const std::string& id, const Bytes& publicKey) {
  const std::string_view key(reinterpret_cast<const char*>(publicKey.data()), publicKey.size());
  {
    Result r(run("claim", {id, key}));
    // A default Claim means a database error, not idTaken.
    if (!r.r || !r.ok()) return {};
    if (PQntuples(r.r) == 1) return {Outcome::bound, r.text()};
  }
  // Nothing inserted: either the key has its ID already, or the ID is another key's.
  Result r(run("id_for_key", {key}));
  if (!r.r || !r.ok()) return {};
  if (PQntuples(r.r) == 1) return {Outcome::bound, r.text()};
  return {Outcome::idTaken, {}};
}

// The cast to text is needed because results come back binary; on any failure the count reads as
// 0.
long long PostgresBindingStore::count() {
  Result r(run("count", {}));
  if (!r.r || !r.hasRow()) return 0;
  return std::stoll(r.text());
}

}  // namespace lumora::pairing
