// The network coroutines of the engine: the sender's control and data
// connections, the receiver's inbound connections, and texts. They run on the
// network context; every change to observable state hops to the main loop
// as a call of PipeEvents, dropped when the centre behind it is gone.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/connection.h"
#include "net/intake_budget.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "persist/known_devices.h"
#include "persist/local_identity.h"
#include "persist/settings_store.h"
#include "transfer/delivered_log.h"
#include "transfer/pipe_events.h"
#include "transfer/transfer_config.h"
#include "transfer/recv_hub.h"

namespace tessora::pipes {

// Who this side is and who it means to reach: what a hello exchange proves
// and checks on the sending side.
struct Introduction {
  std::shared_ptr<const LocalIdentity> identity;
  std::shared_ptr<KnownDevices> known;
  // The peer list's id of the device meant (a placeholder for a hand-added address).
  std::string peerId;
};

// Everything one send needs, copied on the main loop before it starts.
struct SendJob {
  std::weak_ptr<PipeEvents> events;
  MainLoop* loop = nullptr;
  NetContext* net = nullptr;
  std::string host;
  uint16_t port = 0;
  std::string peerName;
  std::vector<FileOffer> files;
  std::vector<std::filesystem::path> paths;
  std::string sessionId;
  std::string itemId;
  std::string deviceId;
  std::string deviceName;
  Introduction introduction;
  Snapshot settings;
  std::shared_ptr<CancelFlags> flags;
  EngineTimeouts timeouts;
  ChunkFault fault;
  // Set when the send ends normally: the completed row's text.
  std::string result;
};

// Chunks one data connection keeps in flight: it sends the next while the
// acknowledgements of the earlier ones are on their way. Small files' chunks
// are many to the byte: a few milliseconds of round trip must not stall them.
constexpr size_t windowChunks = 256;
constexpr uint64_t windowBytes = 16 * 1024 * 1024;

asio::awaitable<void> send(std::shared_ptr<SendJob> job);

struct TextJob {
  std::string host;
  uint16_t port = 0;
  std::string text;
  std::string deviceId;
  std::string deviceName;
  uint16_t ownPort = 0;
  std::string pin;
  EngineTimeouts timeouts;
  Introduction introduction;
};

asio::awaitable<void> sendText(TextJob job);

// Closes connections that stay anonymous too long, and the oldest when too
// many are anonymous at once. Safe from any thread.
class Unidentified {
 public:
  explicit Unidentified(size_t cap) : cap_(cap) {}
  // Registers a way to close one connection; returns its ticket.
  uint64_t add(std::function<void()> close);
  void remove(uint64_t ticket);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  size_t cap_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> open_;
};

// Caps what callers can hold open at once: connections per remote address
// and in all. Safe from any thread.
class ConnectionLimits {
 public:
  ConnectionLimits(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}
  // Releases its place when it goes.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionLimits> owner, std::string address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    std::shared_ptr<ConnectionLimits> owner_;
    std::string address_;
  };
  // Nothing when the caller's address or the whole listener is full.
  static std::unique_ptr<Slot> acquire(const std::shared_ptr<ConnectionLimits>& limits, const tcp::socket& socket);

 private:
  mutable std::mutex mutex_;
  size_t perAddress_, total_;
  size_t open_ = 0;
  std::map<std::string, size_t> byAddress_;
};

// The data connections open at once per receive session, at most as many as
// its sender opens (ChunkPlan::parallelConnections). A join beyond that
// closes the session's oldest: only the sender knows the session's token,
// and a sender that lost a connection opens its replacement before this
// side has noticed the old one is dead. Safe from any thread.
class DataConnections {
 public:
  class Place {
   public:
    Place(std::shared_ptr<DataConnections> owner, const void* session, uint64_t id)
        : owner_(std::move(owner)), session_(session), id_(id) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    std::shared_ptr<DataConnections> owner_;
    const void* session_;
    uint64_t id_;
  };
  // `session` identifies the session while any place of it lives; `close`
  // ends the connection (on any thread, never under the lock).
  static std::unique_ptr<Place> join(const std::shared_ptr<DataConnections>& self, const void* session, size_t cap,
                                     std::function<void()> close);

 private:
  mutable std::mutex mutex_;
  uint64_t next_ = 0;
  std::map<const void*, std::map<uint64_t, std::function<void()>>> bySession_;
};

// The most files one offer may hold.
constexpr size_t maxOfferFiles = 20000;

// The largest record a connection may send before it has said who it is.
constexpr uint32_t firstFrameLimit = 64 * 1024;

struct InboundJob {
  std::weak_ptr<PipeEvents> events;
  MainLoop* loop = nullptr;
  Snapshot settings;
  std::shared_ptr<RecvHub> hub;
  std::string ownId;
  EngineTimeouts timeouts;
  std::shared_ptr<Unidentified> unidentified;
  std::shared_ptr<ConnectionLimits> limits;
  std::shared_ptr<ConnectionLimits> controlLimits;
  // What connections hold in records before they open or join a session.
  std::shared_ptr<IntakeBudget> intake;
  std::shared_ptr<DataConnections> dataConnections;
  std::shared_ptr<DeliveredLog> delivered;
  // Sessions this computer's user cancelled.
  std::shared_ptr<CancelFlags> flags;
  std::shared_ptr<const LocalIdentity> identity;
  std::shared_ptr<KnownDevices> known;
};

asio::awaitable<void> inbound(std::shared_ptr<InboundJob> job, tcp::socket socket);

// The hello this computer sends.
Hello ownHello(const std::string& deviceId, const std::string& name, uint16_t port, const std::string& pin);

}  // namespace tessora::pipes
