#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "pairing/Cluster.h"

struct redisContext;
struct redisReply;

namespace lumora::pairing {

struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;
  int database = 0;
  // redis://[:password@]host[:port][/database]
  static std::optional<RedisAddress> parse(const std::string& url);
};

// The shared state in one Redis: keys with lifetimes for presence, counts
// and sessions, and a pub/sub channel per instance. Commands are synchronous
// with a short time-out on one connection; the channel is read on `io`
// whenever its socket has data. A lost connection is made again on the next
// command or tick. One thread only: the server's.
class RedisCluster final : public Cluster {
 public:
  using Receiver = std::function<void(const nlohmann::json&)>;
  static std::unique_ptr<RedisCluster> open(boost::asio::io_context& io, const RedisAddress& address,
                                            std::string instance, std::string url, Receiver receiver,
                                            std::string* error = nullptr);
  ~RedisCluster() override;

  // This instance's open connections per source address, as the server counts them.
  using ConnectionCounts = std::unordered_map<std::string, size_t>;
  // Keeps this instance's liveness key, its connection counts and the channel
  // alive; about once a second. `connections` is written back whole when
  // Redis lost the counts or a change could not be sent.
  void tick(const ConnectionCounts& connections);
  // Stops answering as a live instance (others stop routing here).
  void leave();

  const std::string& instance() const override { return instance_; }
  std::optional<std::string> linkHost(const std::string& id, const HostRecord& record) override;
  void refreshHost(const std::string& id, const HostRecord& record) override;
  void unlinkHost(const std::string& id) override;
  std::optional<HostRecord> findHost(const std::string& id) override;
  void setAsleep(const std::string& id, const std::optional<AsleepRecord>& record) override;
  std::optional<AsleepRecord> asleep(const std::string& id) override;
  void addWaiters(const std::string& id, const std::string& address, int delta) override;
  size_t waiters(const std::string& id) override;
  size_t waitersFrom(const std::string& id, const std::string& address) override;
  void announceOnline(const std::string& id) override;
  std::optional<bool> allowInMinute(std::string_view kind, const std::string& address, int perMinute) override;
  std::optional<bool> openConnection(const std::string& address, size_t limit) override;
  void closeConnection(const std::string& address) override;
  bool openSession(const std::string& session, const std::string& hostID, std::chrono::seconds lifetime) override;
  JoinPlace placeJoin(const std::string& session) override;
  bool send(const std::string& instance, const nlohmann::json& message) override;

  uint64_t failures() const { return failures_; }

 private:
  RedisCluster(boost::asio::io_context& io, RedisAddress address, std::string instance, std::string url,
               Receiver receiver);
  struct ReplyFree {
    void operator()(redisReply* r) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;
  Reply command(std::initializer_list<std::string_view> args);
  Reply command(std::span<const std::string_view> args);
  redisContext* connect(std::string* error);
  bool subscribe(std::string* error);
  void watchChannel();
  void readChannel();
  // Refreshes the liveness key; false when the connection counts are gone.
  bool beat();
  void rewriteConnections(const ConnectionCounts& connections);

  boost::asio::io_context& io_;
  RedisAddress address_;
  std::string instance_, url_;
  Receiver receiver_;
  redisContext* commands_ = nullptr;
  redisContext* channel_ = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> channelSocket_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int ticks_ = 0;
  bool left_ = false;
  bool countsStale_ = false;  // a connection count change did not reach Redis
  uint64_t failures_ = 0;
};

}  // namespace lumora::pairing
