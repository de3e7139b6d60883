#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/Bytes.h"

namespace lumora::pairing {

// The persistent ID ↔ identity-key bindings. An ID is bound to one key for
// good; a key has at most one ID. Calls are short round trips made on the
// server's thread; a store that cannot answer reports it (nothing, `failed`).
class BindingStore {
 public:
  enum class Outcome { bound, idTaken, failed };
  struct Claim {
    Outcome outcome = Outcome::failed;
    std::string id;  // with `bound`: the ID the key now has (this one, or the one it had)
  };

  virtual ~BindingStore() = default;
  virtual std::optional<std::string> idForKey(const Bytes& publicKey) = 0;
  virtual std::optional<Bytes> keyForID(const std::string& id) = 0;
  // Binds `id` to `publicKey` in one statement that the unique constraints
  // guard, so two servers claiming at once cannot both win.
  virtual Claim claim(const std::string& id, const Bytes& publicKey) = 0;
  virtual long long count() = 0;
  bool known(const std::string& id) { return keyForID(id).has_value(); }
};

// "postgres://…" or "postgresql://…" opens PostgreSQL (schema created or
// migrated on the spot); anything else is an SQLite file, ":memory:" included.
std::unique_ptr<BindingStore> openBindingStore(const std::string& location, std::string* error = nullptr);

}  // namespace lumora::pairing
