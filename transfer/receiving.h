// The receiving side of the peer protocol: takes inbound connections and
// keeps what they share.
#pragma once

#include <memory>
#include <string>

#include "net/connection.h"
#include "net/intake_budget.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "persist/known_devices.h"
#include "persist/local_identity.h"
#include "persist/settings_store.h"
#include "transfer/delivered_log.h"
#include "transfer/pipe_events.h"
#include "transfer/recv_hub.h"
#include "transfer/reservation_book.h"
#include "transfer/transfer_config.h"
#include "transfer/transfer_types.h"

namespace tessora {

namespace pipes {
class Unidentified;
class ConnectionLimits;
class DataConnections;
}  // namespace pipes

// Owns the registry of receive sessions, the delivered log, the space
// reservations and the caps on what callers may hold, all of which the
// inbound coroutines share (each guards itself). Driven on the main loop;
// the coroutines run on the network context and report through PipeEvents.
class Receiving {
 public:
  // Empty files: memory only.
  Receiving(MainLoop& loop, NetContext& net, const TransferConfig& config, std::filesystem::path deliveredFile,
            std::filesystem::path reservationsFolder);
  ~Receiving();
  Receiving(const Receiving&) = delete;
  Receiving& operator=(const Receiving&) = delete;

  // Before the first connection is taken: finishes deliveries a killed run
  // left half-done, gives back the space such runs still hold, and starts
  // giving back the space of idle sessions. Called again, it does nothing.
  void start();
  // Who answers an inbound connection, as settings say when it comes.
  struct Answerer {
    std::weak_ptr<PipeEvents> events;
    Snapshot settings;
    std::string ownId;
    std::shared_ptr<CancelFlags> flags;
    std::shared_ptr<const LocalIdentity> identity;
    std::shared_ptr<KnownDevices> known;
  };
  void take(tcp::socket socket, Answerer answerer);
  // This computer's user cancelled the session: the sender is told so, and
  // for a receive the cancel outlives a restart.
  void cancelHere(const std::string& sessionId, bool receive);

  RecvHub& hub() { return *hub_; }
  const IntakeBudget& intake() const { return *intake_; }

 private:
  MainLoop& loop_;
  NetContext& net_;
  const TransferConfig& config_;
  std::shared_ptr<RecvHub> hub_ = std::make_shared<RecvHub>();
  std::shared_ptr<pipes::Unidentified> unidentified_;
  std::shared_ptr<pipes::ConnectionLimits> limits_, controlLimits_;
  std::shared_ptr<IntakeBudget> intake_;
  std::shared_ptr<pipes::DataConnections> dataConnections_;
  std::shared_ptr<DeliveredLog> delivered_;
  std::shared_ptr<ReservationBook> reservations_;
  std::unique_ptr<RepeatingTask> reservationTimer_;
};

}  // namespace tessora
