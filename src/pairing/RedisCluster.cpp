/*
 * Keeps the pairing cluster's shared state in one Redis. Each instance has a short-lived liveness
 * key whose value is its URL, a hash of open connections per source address and a pub/sub channel.
 * Hosts, sleep records, waiter counts, rate counters and sessions live in prefixed keys with
 * lifetimes. Multi-step reads and writes run as Lua scripts through EVAL, so each is atomic, and
 * several of them ignore data whose owning instance no longer has a liveness key. Commands go
 * synchronously through command() on one connection that is rebuilt once on failure, while a
 * second connection stays subscribed to this instance's channel and is read on the io_context.
 * open() connects both and beats once; after that, tick() must be called regularly to keep the
 * liveness key, the counts and the subscription alive.
 */
#include "pairing/RedisCluster.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

namespace lumora::pairing {
namespace {

using nlohmann::json;

// At one tick a second, beat() runs every fifth tick, so the key survives two missed beats before
// other instances treat this one as gone.
constexpr int kInstanceLifetime = 15;  // seconds; refreshed every 5
constexpr int kHostLifetime = 90;      // seconds; the host pings every 25
// Sleep records last 30 days from their latest write.
constexpr int kAsleepLifetime = 30 * 24 * 3600;
// Waiter hashes expire an hour after their last change.
constexpr int kWaitersLifetime = 3600;

// Every key shares this prefix. The helpers below also serve as prefixes: instanceKey("") and
// connectionsKey("") are passed to scripts, which append an instance name to them.
const std::string kPrefix = "lumora:";
std::string instanceKey(const std::string& name) { return kPrefix + "i:" + name; }
std::string hostKey(const std::string& id) { return kPrefix + "h:" + id; }
std::string asleepKey(const std::string& id) { return kPrefix + "a:" + id; }
std::string waitersKey(const std::string& id) { return kPrefix + "w:" + id; }
// Per-address waiter key; for example, waitersKey("h1", "addr") is "lumora:w:h1:addr".
std::string waitersKey(const std::string& id, const std::string& address) { return waitersKey(id) + ":" + address; }
std::string sessionKey(const std::string& s) { return kPrefix + "s:" + s; }
std::string channelOf(const std::string& name) { return kPrefix + "c:" + name; }
// Open connections per source address, one hash per instance that lives as
// long as the instance's liveness key; and the names of the instances.
std::string connectionsKey(const std::string& name) { return kPrefix + "pc:" + name; }
// Set of instance names that kOpenConnection scans and prunes and that kBeat adds back.
const std::string kInstances = kPrefix + "instances";

// Replaces the record unless another instance holds the host; KEYS: host, asleep.
constexpr const char* kLink = R"(
local prev = redis.call('HGET', KEYS[1], 'inst')
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('HSET', KEYS[1], 'inst', ARGV[1], 'lan', ARGV[2], 'port', ARGV[3], 'cands', ARGV[4], 'asleep', ARGV[5])
redis.call('EXPIRE', KEYS[1], ARGV[6])
if prev and prev ~= ARGV[1] and redis.call('EXISTS', ARGV[7] .. prev) == 1 then return prev end
return false)";
// Rewrites the host record and its lifetime only while this instance holds it or nobody does. It
// returns 0 when another instance has linked the host since. Unlike kLink, it leaves the asleep
// key alone.
constexpr const char* kRefresh = R"(
local cur = redis.call('HGET', KEYS[1], 'inst')
if cur and cur ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'inst', ARGV[1], 'lan', ARGV[2], 'port', ARGV[3], 'cands', ARGV[4], 'asleep', ARGV[5])
redis.call('EXPIRE', KEYS[1], ARGV[6])
return 1)";
// Deletes the host record only when this instance holds it, so a late unlink cannot remove a
// record that another instance has taken over.
constexpr const char* kUnlink = R"(
if redis.call('HGET', KEYS[1], 'inst') == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0)";
// ARGV[1] is the liveness-key prefix. The five fields come back only while the holding instance is
// alive, so a record left by a dead instance reads as absent.
constexpr const char* kFind = R"(
local h = redis.call('HMGET', KEYS[1], 'inst', 'lan', 'port', 'cands', 'asleep')
if not h[1] or redis.call('EXISTS', ARGV[1] .. h[1]) == 0 then return false end
return h)";
// KEYS: the ID's waiters, the ID's waiters from one address; fields: instances.
constexpr const char* kAddWaiters = R"(
for _, key in ipairs(KEYS) do
  if redis.call('HINCRBY', key, ARGV[1], ARGV[2]) <= 0 then redis.call('HDEL', key, ARGV[1]) end
  redis.call('EXPIRE', key, ARGV[3])
end
return 0)";
// Sums the per-instance counts in a waiter hash, counting only instances that are still alive.
// Waiters left by a crashed instance therefore drop out without cleanup.
constexpr const char* kWaiters = R"(
local h = redis.call('HGETALL', KEYS[1])
local n = 0
for i = 1, #h, 2 do
  if redis.call('EXISTS', ARGV[1] .. h[i]) == 1 then n = n + tonumber(h[i + 1]) end
end
return n)";
// Fixed-window counter: only the first INCR sets the expiry, so the key dies ARGV[1] seconds after
// its first hit no matter how often it is hit later.
constexpr const char* kCount = R"(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end
return n)";
// Adds one connection from ARGV[1] unless the live instances hold ARGV[2];
// KEYS: this instance's counts, the instance set.
constexpr const char* kOpenConnection = R"(
local n = 0
for _, name in ipairs(redis.call('SMEMBERS', KEYS[2])) do
  if name == ARGV[3] or redis.call('EXISTS', ARGV[4] .. name) == 1 then
    n = n + tonumber(redis.call('HGET', ARGV[5] .. name, ARGV[1]) or '0')
  else
    redis.call('SREM', KEYS[2], name)
  end
end
if n >= tonumber(ARGV[2]) then return 0 end
redis.call('HINCRBY', KEYS[1], ARGV[1], 1)
redis.call('EXPIRE', KEYS[1], ARGV[6])
return 1)";
// Removes the field at zero or below, so the hash holds only addresses with open connections.
constexpr const char* kCloseConnection = R"(
if redis.call('HINCRBY', KEYS[1], ARGV[1], -1) <= 0 then redis.call('HDEL', KEYS[1], ARGV[1]) end
return 0)";
// KEYS: liveness key, counts, instance set; 1 while the counts are there.
constexpr const char* kBeat = R"(
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('SADD', KEYS[3], ARGV[3])
return redis.call('EXPIRE', KEYS[2], ARGV[2]))";
// The first join names the meeting place; KEYS: session.
constexpr const char* kPlace = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return false end
redis.call('HSETNX', KEYS[1], 'home', ARGV[1])
local home = redis.call('HGET', KEYS[1], 'home')
return {home, redis.call('HGET', KEYS[1], 'host') or '', redis.call('GET', ARGV[2] .. home) or ''})";

// Returns empty for null, nil, integer and array replies, so callers cannot tell a missing value
// from an empty string.
std::string text(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string(r->str, r->len)
                                                                               : std::string();
}

// Returns 0 for null or non-integer replies, which beat() and send() read as failure.
long long integer(const redisReply* r) { return r && r->type == REDIS_REPLY_INTEGER ? r->integer : 0; }

// Stores candidates as a JSON array of strings; findHost parses them back.
std::string candsText(const std::vector<std::string>& cands) { return json(cands).dump(); }

}  // namespace

std::optional<RedisAddress> RedisAddress::parse(const std::string& url) {
  const std::string scheme = "redis://";
  if (!url.starts_with(scheme)) return std::nullopt;
  RedisAddress a;
  std::string rest = url.substr(scheme.size());
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    const auto db = rest.substr(slash + 1);
    rest.resize(slash);
    if (!db.empty()) {
      // At most four digits, so stoi cannot overflow. A '/' with nothing after it keeps database
      // 0.
      if (db.find_first_not_of("0123456789") != std::string::npos || db.size() > 4) return std::nullopt;
      a.database = std::stoi(db);
    }
  }
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    auto user = rest.substr(0, at);
    // The password is everything after the first ':' of the credentials, or all of them when there
    // is no ':'. The user name is dropped.
    a.password = user.substr(user.find(':') == std::string::npos ? 0 : user.find(':') + 1);
    rest = rest.substr(at + 1);
  }
  // A ':' followed by a ']' lies inside a bracketed IPv6 host such as "[::1]" and is not a port
  // separator.
  if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    const auto port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    a.port = std::stoi(port);
    // Five digits can still exceed the port range (e.g. 70000), hence the second check.
    if (a.port > 65535) return std::nullopt;
    rest.resize(colon);
  }
  // Brackets are removed only around a non-empty address. An empty host string leaves the default
  // host in place.
  if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  if (!rest.empty()) a.host = rest;
  return a;
}

// Deleter for Reply, so each owned reply is released through hiredis when its owner goes.
void RedisCluster::ReplyFree::operator()(redisReply* r) const { freeReplyObject(r); }

RedisCluster::RedisCluster(boost::asio::io_context& io, RedisAddress address, std::string instance, std::string url,
                           Receiver receiver)
    : io_(io), address_(std::move(address)), instance_(std::move(instance)), url_(std::move(url)),
      receiver_(std::move(receiver)) {}

std::unique_ptr<RedisCluster> RedisCluster::open(boost::asio::io_context& io, const RedisAddress& address,
                                                 std::string instance, std::string url, Receiver receiver,
                                                 std::string* error) {
  // Uses new because the constructor is private. If subscribe fails, returning nullptr destroys
  // the object, and the destructor frees the command connection. The first beat publishes the
  // liveness key at once instead of after five ticks.
  std::unique_ptr<RedisCluster> cluster(
      new RedisCluster(io, address, std::move(instance), std::move(url), std::move(receiver)));
  cluster->commands_ = cluster->connect(error);
  if (!cluster->commands_ || !cluster->subscribe(error)) return nullptr;
  cluster->beat();
  return cluster;
}

RedisCluster::~RedisCluster() {
  *alive_ = false;
  if (channelSocket_) channelSocket_->release();  // hiredis owns the descriptor
  if (channel_) redisFree(channel_);
  if (commands_) redisFree(commands_);
}

redisContext* RedisCluster::connect(std::string* error) {
  // One second for the connect and, through redisSetTimeout, for every later command; this bounds
  // how long the single server thread can block.
  const timeval limit{1, 0};
  redisContext* c = redisConnectWithTimeout(address_.host.c_str(), address_.port, limit);
  if (!c || c->err) {
    if (error) *error = c ? c->errstr : "cannot connect to Redis";
    if (c) redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, limit);
  // Takes the reply by value so it is freed when check returns. For a null reply, the context's
  // own error text is reported.
  auto check = [&](Reply r) {
    if (r && r->type != REDIS_REPLY_ERROR) return true;
    if (error) *error = r ? text(r.get()) : c->errstr;
    return false;
  };
  // %b passes the password with its length, so characters such as spaces or '%' in it are sent
  // unparsed.
  if (!address_.password.empty() &&
      !check(Reply(static_cast<redisReply*>(redisCommand(c, "AUTH %b", address_.password.data(),
                                                          address_.password.size()))))) {
    redisFree(c);
    return nullptr;
  }
  if (address_.database != 0 &&
      !check(Reply(static_cast<redisReply*>(redisCommand(c, "SELECT %d", address_.database))))) {
    redisFree(c);
    return nullptr;
  }
  return c;
}

RedisCluster::Reply RedisCluster::command(std::initializer_list<std::string_view> args) {
  // The string_views must outlive the call. This holds for temporaries built in the caller's full
  // expression.
  return command(std::span(args.begin(), args.size()));
}

RedisCluster::Reply RedisCluster::command(std::span<const std::string_view> args) {
  // hiredis takes pointers with explicit lengths, so arguments need not be NUL-terminated and may
  // hold binary data.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (auto a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  // At most two attempts: one on the current connection and, after it breaks, one on a fresh
  // connection. A failed reconnect ends the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!commands_) commands_ = connect(nullptr);
    if (!commands_) break;
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(commands_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (r) {
      // An error reply means Redis did answer, so it is not retried. It is logged and counted, and
      // the caller gets nullptr just as for a lost connection.
      if (r->type == REDIS_REPLY_ERROR) {
        std::cerr << "lumora-pairing: Redis: " << std::string(r->str, r->len) << std::endl;
        ++failures_;
        freeReplyObject(r);
        return nullptr;
      }
      return Reply(r);
    }
    // The connection broke (Redis restarted, time-out): make it again once.
    // A restarted Redis has lost this instance's connection counts.
    redisFree(commands_);
    commands_ = nullptr;
    countsStale_ = true;
  }
  ++failures_;
  return nullptr;
}

bool RedisCluster::subscribe(std::string* error) {
  channel_ = connect(error);
  if (!channel_) return false;
  // SUBSCRIBE's confirmation is read synchronously here. After it, this context only receives
  // pushed messages, which are read through the io_context and never through command().
  Reply r(static_cast<redisReply*>(redisCommand(channel_, "SUBSCRIBE %s", channelOf(instance_).c_str())));
  if (!r || r->type != REDIS_REPLY_ARRAY) {
    if (error) *error = "cannot subscribe";
    redisFree(channel_);
    channel_ = nullptr;
    return false;
  }
  // Wraps hiredis's descriptor so asio can wait on it. It must be released, not closed, before
  // redisFree closes the descriptor.
  channelSocket_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, channel_->fd);
  watchChannel();
  return true;
}

void RedisCluster::watchChannel() {
  // The handler holds its own copy of alive_, so it can tell that the object was destroyed while
  // the wait was pending. Any error, including cancellation, ends the watch.
  channelSocket_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             [this, alive = alive_](const boost::system::error_code& ec) {
                               if (!*alive || ec) return;
                               readChannel();
                             });
}

void RedisCluster::readChannel() {
  // Reads what the socket has into hiredis's buffer, then drains every complete reply. A partial
  // message stays buffered until the next wait fires.
  if (redisBufferRead(channel_) != REDIS_OK) {
    // Lost: dropped here and subscribed again on a later tick.
    std::cerr << "lumora-pairing: Redis channel lost" << std::endl;
    ++failures_;
    channelSocket_->release();
    channelSocket_.reset();
    redisFree(channel_);
    channel_ = nullptr;
    return;
  }
  void* raw = nullptr;
  while (redisGetReplyFromReader(channel_, &raw) == REDIS_OK && raw) {
    Reply r(static_cast<redisReply*>(raw));
    raw = nullptr;
    // Pushed messages are three-element arrays of "message", the channel and the payload. Other
    // replies are skipped.
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && text(r->element[0]) == "message") {
      // Parsing without exceptions yields a discarded value on bad JSON. That value is not an
      // object, so it is ignored, as are non-object JSON values.
      auto message = json::parse(text(r->element[2]), nullptr, false);
      if (message.is_object()) receiver_(message);
    }
  }
  // Re-arms the wait; without this, no further messages would be read.
  watchChannel();
}

bool RedisCluster::beat() {
  if (left_) return true;
  // kBeat sets the liveness key to url_ with the instance lifetime and adds the name back to the
  // instance set. It also refreshes the counts hash, whose EXPIRE returns 0 when the hash is
  // missing, as after a Redis restart or when nothing is counted. After leave(), beat() reports
  // success, so tick() never rewrites the counts.
  auto r = command({"EVAL", kBeat, "3", instanceKey(instance_), connectionsKey(instance_), kInstances, url_,
                    std::to_string(kInstanceLifetime), instance_});
  return r && integer(r.get()) == 1;
}

void RedisCluster::tick(const ConnectionCounts& connections) {
  // Resubscribing is tried on every tick; the rest runs only on every fifth tick.
  if (!channel_ && !left_) subscribe(nullptr);
  if (++ticks_ % 5 != 0) return;
  // Counts lost to a Redis restart or an unsent change are put back whole.
  if ((!beat() && !connections.empty()) || countsStale_) rewriteConnections(connections);
}

void RedisCluster::rewriteConnections(const ConnectionCounts& connections) {
  if (left_) return;
  // Replaces the counts hash with `connections`: a DEL, then HSETs in batches, then an EXPIRE.
  // countsStale_ is cleared only if every step got a reply, so a partial failure is retried on a
  // later fifth tick.
  const auto key = connectionsKey(instance_);
  bool ok = static_cast<bool>(command({"DEL", key}));
  std::vector<std::string> counts;
  std::vector<std::string_view> args = {"HSET", key};
  auto flush = [&] {
    if (args.size() > 2) ok = static_cast<bool>(command(args)) && ok;
    args.resize(2);
    counts.clear();
  };
  counts.reserve(1000);  // `args` points into it
  for (const auto& [address, count] : connections) {
    // Zero counts are left out, matching kCloseConnection, which removes fields at zero.
    if (count == 0) continue;
    counts.push_back(std::to_string(count));
    args.push_back(address);
    args.push_back(counts.back());
    // Flushing at exactly the reserved size means counts never reallocates, so the views already
    // in args stay valid. For example, 2500 addresses go as HSETs of 1000, 1000 and 500 pairs.
    if (counts.size() == 1000) flush();
  }
  flush();
  ok = static_cast<bool>(command({"EXPIRE", key, std::to_string(kInstanceLifetime)})) && ok;
  countsStale_ = !ok;
}

void RedisCluster::leave() {
  // Deleting the liveness key makes other instances' scripts treat this one as gone right away.
  // left_ stops beat(), resubscribing and count rewrites from bringing it back.
  left_ = true;
  command({"DEL", instanceKey(instance_)});
}

std::optional<std::string> RedisCluster::linkHost(const std::string& id, const HostRecord& record) {
  // kLink replaces the host record with this instance's, deletes the host's asleep record and sets
  // the host lifetime. It returns the previous holder's name only when that holder differs and is
  // still alive. A dead previous holder or a failed command yields nullopt.
  auto r = command({"EVAL", kLink, "2", hostKey(id), asleepKey(id), instance_, record.lan,
                    std::to_string(record.port), candsText(record.cands), record.asleep ? "1" : "0",
                    std::to_string(kHostLifetime), instanceKey("")});
  auto previous = text(r.get());
  if (previous.empty()) return std::nullopt;
  return previous;
}

void RedisCluster::refreshHost(const std::string& id, const HostRecord& record) {
  // kRefresh's 0 (host taken by another instance) and failures are both ignored here.
  command({"EVAL", kRefresh, "1", hostKey(id), instance_, record.lan, std::to_string(record.port),
           candsText(record.cands), record.asleep ? "1" : "0", std::to_string(kHostLifetime)});
}

void RedisCluster::unlinkHost(const std::string& id) { command({"EVAL", kUnlink, "1", hostKey(id), instance_}); }

std::optional<HostRecord> RedisCluster::findHost(const std::string& id) {
  // The liveness-key prefix lets kFind reject records whose holder is gone. An absent record comes
  // back as nil, not an array, and yields nullopt.
  auto r = command({"EVAL", kFind, "1", hostKey(id), instanceKey("")});
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 5) return std::nullopt;
  HostRecord record;
  record.instance = text(r->element[0]);
  record.lan = text(r->element[1]);
  const auto port = text(r->element[2]);
  // A missing or malformed port reads as 0 instead of throwing from stoi.
  record.port = port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos
                    ? 0
                    : std::stoi(port);
  // Bad JSON or non-string entries are skipped rather than failing the lookup.
  auto cands = json::parse(text(r->element[3]), nullptr, false);
  if (cands.is_array())
    for (const auto& c : cands)
      if (c.is_string()) record.cands.push_back(c.get<std::string>());
  record.asleep = text(r->element[4]) == "1";
  return record;
}

void RedisCluster::setAsleep(const std::string& id, const std::optional<AsleepRecord>& record) {
  if (!record) {
    command({"DEL", asleepKey(id)});
    return;
  }
  // An absent wake time is stored as an empty field, which asleep() reads back as nullopt.
  command({"HSET", asleepKey(id), "since", std::to_string(record->since), "wake",
           record->wakeAt ? std::to_string(*record->wakeAt) : std::string()});
  // The lifetime is reset on every write, so a record lasts 30 days from its latest update.
  command({"EXPIRE", asleepKey(id), std::to_string(kAsleepLifetime)});
}

std::optional<AsleepRecord> RedisCluster::asleep(const std::string& id) {
  auto r = command({"HMGET", asleepKey(id), "since", "wake"});
  // HMGET on a missing key gives two nils, which text() turns into empty strings. A missing record
  // therefore ends as nullopt through `since`.
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return std::nullopt;
  const auto since = text(r->element[0]), wake = text(r->element[1]);
  auto number = [](const std::string& t) -> std::optional<int64_t> {
    // At most 18 digits stays below the int64_t limit, so stoll cannot throw.
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(t);
  };
  auto s = number(since);
  if (!s) return std::nullopt;
  return AsleepRecord{*s, number(wake)};
}

void RedisCluster::addWaiters(const std::string& id, const std::string& address, int delta) {
  if (delta == 0) return;
  // kAddWaiters applies delta to this instance's field in both the total hash and the per-address
  // hash. It drops the field at zero or below and refreshes both lifetimes to an hour. For
  // example, +2 then -2 leaves neither field.
  command({"EVAL", kAddWaiters, "2", waitersKey(id), waitersKey(id, address), instance_, std::to_string(delta),
           std::to_string(kWaitersLifetime)});
}

size_t RedisCluster::waiters(const std::string& id) {
  auto r = command({"EVAL", kWaiters, "1", waitersKey(id), instanceKey("")});
  // A failed command gives 0, and a negative sum is clamped to 0.
  return static_cast<size_t>(std::max<long long>(0, integer(r.get())));
}

size_t RedisCluster::waitersFrom(const std::string& id, const std::string& address) {
  auto r = command({"EVAL", kWaiters, "1", waitersKey(id, address), instanceKey("")});
  return static_cast<size_t>(std::max<long long>(0, integer(r.get())));
}

void RedisCluster::announceOnline(const std::string& id) {
  // Waiter-hash fields are instance names, so this lists every instance that has waiters for the
  // ID, live or not. A message to a dead instance reaches no subscriber.
  auto r = command({"HKEYS", waitersKey(id)});
  if (!r || r->type != REDIS_REPLY_ARRAY) return;
  const json message{{"kind", "online"}, {"id", id}};
  for (size_t i = 0; i < r->elements; ++i)
    if (auto other = text(r->element[i]); other != instance_) send(other, message);
}

std::optional<bool> RedisCluster::allowInMinute(std::string_view kind, const std::string& address, int perMinute) {
  // Each minute since the epoch gets its own key, so counts restart every minute, and the
  // 60-second expiry clears old keys. With perMinute 10, the eleventh call in one minute returns
  // false. A Redis failure returns nullopt.
  const auto minute = std::chrono::duration_cast<std::chrono::minutes>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto r = command({"EVAL", kCount, "1",
                    kPrefix + "r:" + std::string(kind) + ":" + address + ":" + std::to_string(minute), "60"});
  if (!r || r->type != REDIS_REPLY_INTEGER) return std::nullopt;
  return r->integer <= perMinute;
}

std::optional<bool> RedisCluster::openConnection(const std::string& address, size_t limit) {
  // kOpenConnection totals this address's counts over the set's instances that are this one or
  // still alive, removing dead names from the set. It refuses when the total has reached limit;
  // otherwise it adds one here. For example, with limit 4 and counts of 3 here plus 1 on another
  // live instance, it refuses.
  auto r = command({"EVAL", kOpenConnection, "2", connectionsKey(instance_), kInstances, address,
                    std::to_string(limit), instance_, instanceKey(""), connectionsKey(""),
                    std::to_string(kInstanceLifetime)});
  if (!r || r->type != REDIS_REPLY_INTEGER) {
    // Whether the increment landed is unknown, so the counts are marked for a full rewrite.
    countsStale_ = true;
    return std::nullopt;
  }
  return r->integer == 1;
}

void RedisCluster::closeConnection(const std::string& address) {
  // A failed decrement may leave Redis one too high, so the counts are rewritten on a later fifth
  // tick.
  if (!command({"EVAL", kCloseConnection, "1", connectionsKey(instance_), address})) countsStale_ = true;
}

bool RedisCluster::openSession(const std::string& session, const std::string& hostID, std::chrono::seconds lifetime) {
  auto r = command({"HSET", sessionKey(session), "host", hostID});
  // Returns true only when both HSET and EXPIRE got a reply.
  return r && command({"EXPIRE", sessionKey(session), std::to_string(lifetime.count())});
}

JoinPlace RedisCluster::placeJoin(const std::string& session) {
  // kPlace returns nil for a missing or expired session. Otherwise it sets home to the first
  // caller's instance if unset and returns home, the host ID and home's liveness value, which is
  // that instance's URL as written by beat().
  auto r = command({"EVAL", kPlace, "1", sessionKey(session), instance_, instanceKey("")});
  // A missing session or a failed command gives a default-constructed JoinPlace.
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return {};
  JoinPlace place;
  place.hostID = text(r->element[1]);
  if (text(r->element[0]) == instance_) {
    place.kind = JoinPlace::Kind::here;
  } else {
    place.url = text(r->element[2]);
    // The meeting instance is gone: the session cannot be joined.
    place.kind = place.url.empty() ? JoinPlace::Kind::unknown : JoinPlace::Kind::elsewhere;
  }
  return place;
}

bool RedisCluster::send(const std::string& instance, const nlohmann::json& message) {
  // PUBLISH answers with the number of subscribers that received the message. 0 means the target
  // instance is not subscribed, for example because it is gone or its channel is down.
  auto r = command({"PUBLISH", channelOf(instance), message.dump()});
  return integer(r.get()) > 0;
}

}  // namespace lumora::pairing
