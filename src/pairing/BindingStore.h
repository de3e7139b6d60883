#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/Bytes.h"

struct sqlite3;

namespace lumora::pairing {

// The persistent ID ↔ identity-key bindings. An ID is bound to one key for
// good; a key has at most one ID.
class BindingStore {
 public:
  // ":memory:" keeps the bindings for the life of the process only.
  static std::optional<BindingStore> open(const std::string& path, std::string* error = nullptr);
  BindingStore(BindingStore&& other) noexcept;
  BindingStore& operator=(BindingStore&&) = delete;
  ~BindingStore();

  std::optional<std::string> idForKey(const Bytes& publicKey);
  std::optional<Bytes> keyForID(const std::string& id);
  // False when the ID or the key is already bound.
  bool bind(const std::string& id, const Bytes& publicKey);
  bool known(const std::string& id) { return keyForID(id).has_value(); }
  long long count();

 private:
  explicit BindingStore(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace lumora::pairing
