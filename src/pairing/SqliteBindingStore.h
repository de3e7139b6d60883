#pragma once
#include "pairing/BindingStore.h"

struct sqlite3;

namespace lumora::pairing {

// Bindings in one SQLite file: the embedded default for a single server.
class SqliteBindingStore final : public BindingStore {
 public:
  static std::unique_ptr<SqliteBindingStore> open(const std::string& path, std::string* error = nullptr);
  ~SqliteBindingStore() override;

  std::optional<std::string> idForKey(const Bytes& publicKey) override;
  std::optional<Bytes> keyForID(const std::string& id) override;
  Claim claim(const std::string& id, const Bytes& publicKey) override;
  long long count() override;

 private:
  explicit SqliteBindingStore(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace lumora::pairing
