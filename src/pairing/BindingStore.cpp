/*
 * Picks the store backend by the location's scheme: only the two PostgreSQL prefixes open
 * PostgreSQL, and every other string opens SQLite.
 */
#include "pairing/BindingStore.h"

#include "pairing/PostgresBindingStore.h"
#include "pairing/SqliteBindingStore.h"

namespace lumora::pairing {

std::unique_ptr<BindingStore> openBindingStore(const std::string& location, std::string* error) {
  if (location.starts_with("postgres://") || location.starts_with("postgresql://"))
    return PostgresBindingStore::open(location, error);
  return SqliteBindingStore::open(location, error);
}

}  // namespace lumora::pairing
