// The sending side of the peer protocol: starts sends of files and texts,
// settles how each ends, and parks in the offline queue what cannot reach
// its peer yet.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "discovery/peer_device.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "persist/known_devices.h"
#include "persist/local_identity.h"
#include "persist/settings_store.h"
#include "transfer/file_scanner.h"
#include "transfer/offline_queue.h"
#include "transfer/pipe_events.h"
#include "transfer/transfer_config.h"
#include "transfer/transfer_history.h"
#include "transfer/transfer_rows.h"
#include "transfer/transfer_types.h"
#include "core/language.h"

namespace tessora {

// Owns the set of sends running in this process; writes the rows and the
// queue its owner keeps. Driven on the main loop; the coroutines it starts
// run on the network context and report through the owner's PipeEvents.
class Sending {
 public:
  static constexpr const char* parkedDetail = N_("网络中断，会自动接着传（已传过的部分会跳过）");

  // What the owner lends; each outlives this.
  struct Links {
    MainLoop& loop;
    NetContext& net;
    SettingsStore& settings;
    const TransferConfig& config;
    std::shared_ptr<const LocalIdentity> identity;
    std::shared_ptr<KnownDevices> known;
    std::shared_ptr<CancelFlags> flags;
    std::weak_ptr<PipeEvents> events;
    TransferRows& rows;
    OfflineQueue& queue;
    TransferHistory history;
    // The owner's view of the device list, read each time (it may be unset).
    const OfflineQueue::LivePeer& livePeer;
  };
  explicit Sending(Links links);
  ~Sending();
  // The owner, held for the whole of each late callback (as a caller that
  // locked it would); set once, before anything is sent.
  void holdOwner(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    held_ = true;
  }
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

  // Scans `urls` off the main loop, then sends; returns the id of the row
  // that will show how the send goes.
  std::string send(const PeerDevice& to, const std::vector<std::filesystem::path>& urls);
  // Sends files already scanned (a folder's files keep their `relatives`).
  void beginFileSend(PeerDevice peer, std::vector<ScannedFile> scanned, const Snapshot& settings,
                     std::optional<std::vector<std::string>> relatives = std::nullopt, std::string itemId = {});

  enum class TextOutcome { delivered, parked, failed };
  // `itemId` names the queued row of a parked text.
  using TextDone = std::function<void(TextOutcome, const std::string& error, const std::string& itemId)>;
  // `done` (optional) hears how this one text went.
  void sendText(const PeerDevice& to, const std::string& text, TextDone done = {});

  // One attempt at a queued entry, for the queue; `done` once it has ended.
  void runQueued(QueuedSend job, const PeerDevice& peer, std::function<void()> done);
  // The row's send runs now: it is never started a second time.
  bool running(const std::string& itemId) const { return running_.count(itemId) > 0; }
  // Takes what the queue file holds and shows a parked row for each entry.
  void restore();

  static bool shouldQueue(const PeerDevice& peer);
  std::optional<PeerDevice> livePeer(const std::string& id) const;

 private:
  // How a send ended: `detail` is the completed row's text.
  using SendDone = std::function<void(std::exception_ptr, const std::string& detail)>;

  PeerDevice refreshed(const PeerDevice& peer) const;
  // A send that waits for its peer before it is tried.
  void parkFiles(const QueuedSend& entry);
  std::string parkText(const PeerDevice& to, const std::string& text);
  void deliverText(const PeerDevice& to, const std::string& text, std::optional<QueuedSend> job, TextDone done = {});
  void startSend(const PeerDevice& peer, std::vector<FileOffer> files, std::vector<std::filesystem::path> paths,
                 const std::string& sessionId, const std::string& itemId, const Snapshot& settings, SendDone done);
  // Settles the queue entry and the row of a send that ended.
  void settleSend(const QueuedSend& entry, const PeerDevice& peer, std::exception_ptr error, const std::string& detail,
                  bool writeHistory);
  // Back into the queue after an attempt that could not reach the peer.
  void parkAgain(const QueuedSend& entry, const PeerDevice& peer, std::exception_ptr why);
  // What a parked row says: why, when it is not the network (reason none).
  static std::pair<std::string, TransferItem::Reason> parkedText(std::exception_ptr e);
  // Refused by the peer (its user, or its rules), or none.
  static TransferItem::Reason refusalOf(std::exception_ptr e);
  // Runs `work` on the network strand; `done` hears its end on the main
  // loop, unless this is gone by then.
  void detached(asio::awaitable<void> work, std::function<void(std::exception_ptr)> done);
  // Runs `then` on the main loop after `work` ran on the network context,
  // unless this is gone by then.
  void offLoop(std::function<std::function<void()>()> work);

  Links l_;
  std::set<std::string> running_;
  // Continuations that come after this is gone find this false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::weak_ptr<void> owner_;
  // Without an owner to hold, the liveness flag alone decides.
  bool held_ = false;
};

}  // namespace tessora
