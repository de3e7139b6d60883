#pragma once
#include "pairing/BindingStore.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace lumora::pairing {

// Bindings in PostgreSQL, shared by every server instance. The schema is
// created or brought up to date at open, under an advisory lock so instances
// starting together do it once.
class PostgresBindingStore final : public BindingStore {
 public:
  static std::unique_ptr<PostgresBindingStore> open(const std::string& url, std::string* error = nullptr);
  ~PostgresBindingStore() override;

  std::optional<std::string> idForKey(const Bytes& publicKey) override;
  std::optional<Bytes> keyForID(const std::string& id) override;
  Claim claim(const std::string& id, const Bytes& publicKey) override;
  long long count() override;

 private:
  explicit PostgresBindingStore(PGconn* db) : db_(db) {}
  bool prepare(std::string* error);
  // Runs a prepared statement with binary parameters and results; one
  // reconnect when the connection was lost.
  PGresult* run(const char* name, std::initializer_list<std::string_view> params);
  PGconn* db_;
};

}  // namespace lumora::pairing
