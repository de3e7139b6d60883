/*
 * Runs the same binding-store checks against an SQLite file and a PostgreSQL database, then adds
 * PostgreSQL-only checks for racing claims from two store objects, concurrent schema creation and
 * a database that disappears. Each test opens its store through openBindingStore at a location
 * that its Backend entry derives, either from the test's temporary folder or as a fresh database
 * on one shared server. It then reads claim, idForKey, keyForID, known and count back to confirm
 * that each ID is bound to one key and each key to one ID.
 */
#include "pairing/BindingStore.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/Crypto.h"
#include "support/DataServers.h"
#include "support/TempFolder.h"

namespace lumora::pairing {
namespace {

using Outcome = BindingStore::Outcome;

// Builds a 32-byte key filled with seed whose last byte is variant; key(1) and key(1, 7) differ
// only in that byte, and the tests treat them as two distinct keys.
Bytes key(uint8_t seed, uint8_t variant = 0) {
  Bytes k(32, seed);
  k[31] = variant;
  return k;
}

// One PostgreSQL for the whole binary; each test gets its own database.
test::PostgresServer& postgres() {
  // A function-local static, started on first use and shared by every test in the process; only
  // tests on the postgres backend call it, so sqlite-only runs never start a server.
  static test::PostgresServer server;
  return server;
}

std::string freshPostgresDatabase() { return postgres().newDatabase(); }

// Where each kind of store keeps its bindings for one test.
struct Backend {
  const char* name;
  std::string (*location)(const test::TempFolder&);
};

// Order matters: PostgresStoreTest takes kBackends[1] as its only parameter.
const Backend kBackends[] = {
    {"sqlite", [](const test::TempFolder& f) { return (f / "bindings.sqlite").string(); }},
    {"postgres", [](const test::TempFolder&) { return freshPostgresDatabase(); }},
};

class BindingStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Availability is checked before postgres() is touched, so a machine without PostgreSQL skips
    // rather than fails; location is computed afterwards, so a new database is made only for tests
    // that actually run.
    if (std::string(GetParam().name) == "postgres") {
      if (!test::PostgresServer::available()) GTEST_SKIP() << test::PostgresServer::missing;
      ASSERT_TRUE(postgres().ok()) << postgres().process().output();
    }
    location = GetParam().location(folder);
  }
  std::unique_ptr<BindingStore> open() {
    std::string error;
    auto store = openBindingStore(location, &error);
    // A failed open is recorded as a failure here, but the null pointer is still returned so each
    // test's own ASSERT_TRUE stops it.
    EXPECT_TRUE(store) << error;
    return store;
  }

  test::TempFolder folder;
  std::string location;
};

TEST_P(BindingStoreTest, AnIDIsBoundOnceAndAKeyKeepsItsID) {
  auto store = open();
  ASSERT_TRUE(store);
  struct Step {
    std::string id;
    Bytes key;
    Outcome outcome;
    std::string boundID;
  };
  // Steps run in order against one store, and each depends on the bindings left by the ones before
  // it.
  const Step steps[] = {
      {"100000009", key(1), Outcome::bound, "100000009"},    // new
      {"100000009", key(1), Outcome::bound, "100000009"},    // again: the same
      {"200000008", key(1), Outcome::bound, "100000009"},    // the key keeps its ID
      {"100000009", key(2), Outcome::idTaken, ""},           // another key's ID
      {"200000008", key(2), Outcome::bound, "200000008"},    // the other key's own
      {"200000008", key(1, 7), Outcome::idTaken, ""},        // one byte differs: another key
  };
  for (const auto& step : steps) {
    auto claim = store->claim(step.id, step.key);
    EXPECT_EQ(claim.outcome, step.outcome) << step.id;
    EXPECT_EQ(claim.id, step.boundID) << step.id;
  }
  // Two bindings exist, the key(1) one and the key(2) one; refused claims add none.
  EXPECT_EQ(store->count(), 2);
  EXPECT_EQ(store->idForKey(key(2)), "200000008");
  EXPECT_EQ(store->keyForID("100000009"), key(1));
  EXPECT_FALSE(store->idForKey(key(3)));
  EXPECT_FALSE(store->known("300000007"));

  // Reopened, the bindings are all still there.
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->count(), 2);
  EXPECT_EQ(store->idForKey(key(1)), "100000009");
}

INSTANTIATE_TEST_SUITE_P(Backends, BindingStoreTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

class PostgresStoreTest : public BindingStoreTest {};

// Two servers claiming the same IDs for different keys at the same moment:
// every ID ends up with exactly one key, and no key with two IDs.
TEST_P(PostgresStoreTest, RacingClaimsFromTwoServersBindEachIDOnce) {
  // Two separate store objects on one database act as two servers, so only the database can keep
  // their claims apart.
  auto first = open(), second = open();
  ASSERT_TRUE(first && second);
  constexpr int kIDs = 150;
  std::vector<std::string> ids;
  // IDs run 100000000, 100000007, … 100001043; each thread claims ids[i] with key(i, side + 1), so
  // the two sides offer different keys for every ID.
  for (int i = 0; i < kIDs; ++i) ids.push_back(std::to_string(100000000 + i * 7));
  std::atomic<int> won[2] = {0, 0}, taken[2] = {0, 0};
  auto race = [&](BindingStore& store, int side) {
    for (int i = 0; i < kIDs; ++i) {
      auto claim = store.claim(ids[i], key(static_cast<uint8_t>(i), static_cast<uint8_t>(side + 1)));
      if (claim.outcome == Outcome::bound && claim.id == ids[i]) ++won[side];
      if (claim.outcome == Outcome::idTaken) ++taken[side];
    }
  };
  std::thread a([&] { race(*first, 0); });
  std::thread b([&] { race(*second, 1); });
  a.join();
  b.join();
  // Each ID must be won by exactly one side and refused to the other, giving 150 wins and 150
  // refusals in total.
  EXPECT_EQ(won[0] + won[1], kIDs);
  EXPECT_EQ(taken[0] + taken[1], kIDs);
  EXPECT_EQ(first->count(), kIDs);
  for (int i = 0; i < kIDs; ++i) {
    auto bound = first->keyForID(ids[i]);
    ASSERT_TRUE(bound);
    EXPECT_EQ(first->idForKey(*bound), ids[i]);
  }
}

TEST_P(PostgresStoreTest, InstancesStartingTogetherCreateTheSchemaOnce) {
  std::vector<std::unique_ptr<BindingStore>> stores(4);
  std::vector<std::thread> starts;
  // Each thread writes only its own slot, so the vector needs no lock.
  for (auto& slot : stores) starts.emplace_back([&] { slot = openBindingStore(location); });
  for (auto& t : starts) t.join();
  for (auto& s : stores) ASSERT_TRUE(s);
  EXPECT_EQ(stores[0]->claim("100000009", key(9)).outcome, Outcome::bound);
  EXPECT_EQ(stores[3]->idForKey(key(9)), "100000009");

  // Reads the schema bookkeeping table directly; one row at version 1 shows that the four openings
  // did not each record a schema.
  PGconn* db = PQconnectdb(location.c_str());
  PGresult* r = PQexec(db, "SELECT count(*), max(version) FROM lumora_schema");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "1");
  EXPECT_STREQ(PQgetvalue(r, 0, 1), "1");
  PQclear(r);
  PQfinish(db);
}

TEST_P(PostgresStoreTest, AStoreThatCannotAnswerFailsRatherThanClaims) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->claim("100000009", key(1)).outcome, Outcome::bound);
  // Every connection to the database ends under the store's feet; it
  // reconnects once per call and answers as before.
  PGconn* admin = PQconnectdb(postgres().url().c_str());
  // The database name is whatever follows the last slash of the connection URL.
  const auto name = location.substr(location.rfind('/') + 1);
  PQclear(PQexec(admin, ("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'").c_str()));
  EXPECT_EQ(store->idForKey(key(1)), "100000009");
  // Gone for good: lookups find nothing and claims fail (never "bound").
  PQclear(PQexec(admin, ("DROP DATABASE " + name + " WITH (FORCE)").c_str()));
  PQfinish(admin);
  EXPECT_FALSE(store->idForKey(key(1)));
  EXPECT_EQ(store->claim("200000008", key(2)).outcome, Outcome::failed);

  std::string error;
  // Port 1 with a two-second connect timeout makes the open fail quickly, and the failure must
  // come with a reason.
  EXPECT_FALSE(openBindingStore("postgres://lumora@127.0.0.1:1/none?connect_timeout=2", &error));
  EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresStoreTest, ::testing::Values(kBackends[1]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumora::pairing
