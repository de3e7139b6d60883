#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumora::pairing {

// What every instance may know about a host linked to one of them.
struct HostRecord {
  std::string instance;  // the instance holding the host's control connection
  std::string lan;
  int port = 0;
  std::vector<std::string> cands;
  bool asleep = false;
};

struct AsleepRecord {
  int64_t since = 0;  // seconds since 1970
  std::optional<int64_t> wakeAt;
};

// Where a session's two joins meet.
struct JoinPlace {
  enum class Kind { unknown, here, elsewhere } kind = Kind::unknown;
  std::string hostID;
  std::string url;  // with `elsewhere`: the instance to forward the join to
};

// The state that instances of one pairing service share: presence, waiting
// counts, per-address call counts and sessions, and a message channel per
// instance. Called on the server's thread; every call is a short round trip.
// Failures read as "not there" and refusals, never as success.
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual const std::string& instance() const = 0;

  // Records the host as linked here; returns the instance that held it
  // before when that was another one (its link is stale).
  virtual std::optional<std::string> linkHost(const std::string& id, const HostRecord& record) = 0;
  // Rewrites the record and its lifetime (pings, address updates, sleep).
  virtual void refreshHost(const std::string& id, const HostRecord& record) = 0;
  // Forgets the host when this instance still holds it.
  virtual void unlinkHost(const std::string& id) = 0;
  // The host's record when a live instance holds it.
  virtual std::optional<HostRecord> findHost(const std::string& id) = 0;

  virtual void setAsleep(const std::string& id, const std::optional<AsleepRecord>& record) = 0;
  virtual std::optional<AsleepRecord> asleep(const std::string& id) = 0;

  // Callers waiting for `id` here, from `address`: counted per ID and per ID and address.
  virtual void addWaiters(const std::string& id, const std::string& address, int delta) = 0;
  // Waiting for `id` on every live instance; of those, from `address`.
  virtual size_t waiters(const std::string& id) = 0;
  virtual size_t waitersFrom(const std::string& id, const std::string& address) = 0;
  // Tells every other live instance with callers waiting for `id` that it is online.
  virtual void announceOnline(const std::string& id) = 0;

  // Counts one event of `kind` (calls, registrations) from `address` in the
  // current minute; false past `perMinute`, nothing when it could not be counted.
  virtual std::optional<bool> allowInMinute(std::string_view kind, const std::string& address, int perMinute) = 0;

  // Counts a new connection from `address` on this instance unless the live
  // instances together already hold `limit` from it; nothing when it could
  // not be counted.
  virtual std::optional<bool> openConnection(const std::string& address, size_t limit) = 0;
  virtual void closeConnection(const std::string& address) = 0;

  virtual bool openSession(const std::string& session, const std::string& hostID, std::chrono::seconds lifetime) = 0;
  // The first join of a session makes its instance the meeting place.
  virtual JoinPlace placeJoin(const std::string& session) = 0;

  // Sends to another instance's channel; false when no live instance listens.
  virtual bool send(const std::string& instance, const nlohmann::json& message) = 0;
};

}  // namespace lumora::pairing
