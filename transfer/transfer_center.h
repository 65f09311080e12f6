// TransferCenter: the one coordinator of everything that moves between
// computers: it starts sends and texts, settles how they end, and takes
// every inbound connection. It owns the rows (TransferRows), the question
// put to the user (OfferPrompt) and the offline queue (OfflineQueue), and
// the receive registry and limits. Lives on the main loop; network work
// runs as coroutines on the network context and hops back for every change.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/signal.h"
#include "discovery/peer_device.h"
#include "net/connection.h"
#include "net/intake_budget.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "persist/history_store.h"
#include "persist/known_devices.h"
#include "persist/local_identity.h"
#include "persist/settings_store.h"
#include "platform/platform.h"
#include "transfer/file_scanner.h"
#include "transfer/offer_prompt.h"
#include "transfer/offline_queue.h"
#include "transfer/delivered_log.h"
#include "transfer/recv_hub.h"
#include "transfer/reservation_book.h"
#include "transfer/send_queue.h"
#include "transfer/transfer_rows.h"
#include "transfer/transfer_types.h"

namespace tessora {

namespace pipes {
class Unidentified;
class ConnectionLimits;
class DataConnections;
}

// Time-outs of the peer protocol (seconds), shortened by tests.
struct EngineTimeouts {
  std::chrono::milliseconds connect{12000};
  double handshake = 12;
  double helloReply = 15;
  double offerReply = 125;
  double chunkAck = 45;
  double firstFrame = 20;
  double control = 180;
  double data = 60;
  // A connection that has not finished its handshake and first message in
  // this time is closed, so strangers cannot hold sockets for ever.
  std::chrono::milliseconds identify{30000};
};

// Test-only: may damage a chunk's data after its digest was computed.
using ChunkFault = std::function<void(uint32_t fileIndex, uint32_t chunkIndex, int attempt, Bytes& data)>;

struct TransferConfig {
  std::filesystem::path queueFile;  // empty: appSupportFolder()/send-queue.json
  // Sessions this computer finished receiving; empty: appSupportFolder()/received-sessions.json.
  std::filesystem::path deliveredFile;
  // Where each receiving process keeps the record of the space it holds;
  // empty: appSupportFolder()/reservations.
  std::filesystem::path reservationsFolder;
  // Space held for an accepted offer whose session has written no chunk
  // for this long is given back.
  std::chrono::milliseconds reservationIdle{120000};
  bool persistQueue = true;
  EngineTimeouts timeouts;
  std::chrono::milliseconds retryInterval{8000};
  std::chrono::milliseconds retryThrottle{20000};
  std::chrono::milliseconds offerTimeout{120000};
  size_t maxUnidentified = 64;
  // Connections one remote address, and all callers together, may hold.
  size_t connectionsPerAddress = 64;
  size_t connectionsInAll = 256;
  // Of those, control connections (each may hold a large message).
  size_t controlPerAddress = 16;
  size_t controlInAll = 64;
  // Bytes that connections not yet in a session (a first message, a control
  // connection until an offer of it is accepted) may hold in records.
  size_t intakeInAll = IntakeBudget::defaultInAll;
  size_t intakePerAddress = IntakeBudget::defaultPerAddress;
  ChunkFault chunkFault;
};

// What the centre works with besides its settings; each may be left out.
struct TransferLinks {
  Notifier* notifier = nullptr;
  HistoryStore* history = nullptr;
  // Who sends; default: this computer as its settings say.
  std::shared_ptr<const LocalIdentity> identity;
  // The keys of devices met before; default: none kept (every key is new).
  std::shared_ptr<KnownDevices> known;
};

class TransferCenter : public std::enable_shared_from_this<TransferCenter> {
 public:
  static constexpr size_t maxOfferFiles = 20000;
  static constexpr const char* parkedDetail = "网络中断，会自动接着传（已传过的部分会跳过）";
  // Longer texts are kept shortened in the history (they are shown whole).
  static constexpr size_t historyTextLimit = 4096;

  static std::shared_ptr<TransferCenter> create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                                TransferConfig config = {}, TransferLinks links = {});
  ~TransferCenter();

  // ---- observable state (main loop) ----
  Signal<> willChange;
  // After a row changed or was added.
  Signal<const TransferItem&> itemChanged;
  Signal<const IncomingOffer&> offerArrived;
  Signal<const IncomingText&> textArrived;

  const std::vector<TransferItem>& items() const { return rows_.items(); }
  const std::optional<IncomingOffer>& incoming() const { return prompt_.offer(); }
  const std::optional<IncomingText>& incomingText() const { return prompt_.text(); }
  const std::vector<QueuedSend>& sendQueue() const { return queue_.entries(); }
  const TransferItem* item(const std::string& id) const { return rows_.item(id); }

  // ---- wiring ----
  std::function<void(const PeerDevice&)> onDiscovered;
  std::function<void(const std::string&)> onCancelSession;
  std::function<std::optional<PeerDevice>(const std::string&)> livePeer;
  // Told when a text delivery ends: ok, or the error text (for the command line).
  std::function<void(bool, const std::string&)> onTextDone;

  // ---- record operations ----
  void mark(const std::string& sessionId, TransferState state, const std::string& detail);
  void bump(const std::string& sessionId, uint64_t added, double speed);
  void fail(const std::string& peerName, const std::string& message, const std::optional<std::string>& itemId);
  // A new failed row, when there is none, files under the peer's conversation.
  void fail(const PeerDevice& peer, const std::string& message, const std::optional<std::string>& itemId);
  // A typed address became device `to`: its rows and queued sends follow.
  void rekeyPeer(const std::string& from, const std::string& to, const std::string& name);
  void mutate(const std::string& itemId, const std::function<void(TransferItem&)>& change);
  void cancel(const std::string& itemId);
  void noteSendDone(const std::string& itemId);
  // A text reached `peerName` (a computer, or the phones' page): into the
  // history, shortened as received texts are.
  void noteTextSent(const std::string& peerName, const std::string& text);
  void notify(const std::string& title, const std::string& body);
  // A path that may be opened: inside the receive folder, or a row's own path.
  std::optional<std::filesystem::path> safeOpenPath(const std::filesystem::path& path) const;

  // ---- sending ----
  // Returns the id of the row that will show how the send goes.
  std::string send(const PeerDevice& to, const std::vector<std::filesystem::path>& urls);
  enum class TextOutcome { delivered, parked, failed };
  // `itemId` names the queued row of a parked text.
  using TextDone = std::function<void(TextOutcome, const std::string& error, const std::string& itemId)>;
  // `done` (optional) hears how this one text went.
  void sendText(const PeerDevice& to, const std::string& text, TextDone done = {});
  static bool shouldQueue(const PeerDevice& peer);

  // ---- receiving ----
  // Before the first connection is taken: finishes deliveries a killed run
  // left half-done, gives back the space such runs still hold, and starts
  // giving back the space of idle sessions. Called again, it does nothing.
  void startReceiving();
  // Every accepted connection of the peer-protocol listener comes here.
  void handleInbound(tcp::socket socket);
  // The user's answer to the offer `offerId`; false when that offer no
  // longer waits, and then nothing else is answered.
  bool acceptIncoming(const std::string& offerId);
  bool rejectIncoming(const std::string& offerId);
  void resetDialogs();
  void clearIncomingText();
  void showText(const std::string& name, const std::string& body, const PeerTrust& from = {});
  std::shared_ptr<KnownDevices> knownDevices() const { return known_; }
  std::shared_ptr<const LocalIdentity> identity() const { return identity_; }
  // This computer's id.
  const std::string& ownDeviceId() const { return identity_->deviceId(); }

  // ---- offline queue ----
  void restoreQueue();
  void flushPending();
  void startRetryTimer();
  void flush(const PeerDevice& to);
  void enqueue(const QueuedSend& entry);
  void dropQueued(const std::string& itemId);

  RecvHub& hub() { return *hub_; }
  const IntakeBudget& intake() const { return *intake_; }
  CancelFlags& flags() { return *flags_; }
  SettingsStore& settings() { return settings_; }
  MainLoop& loop() { return loop_; }
  NetContext& net() { return net_; }
  const TransferConfig& config() const { return config_; }

  // Internal steps, public for the network coroutines of this engine.
  void decide(const Offer& offer, const std::string& peerName, const PeerTrust& caller,
              std::function<void(OfferDecision)> answer);
  void beginFileSend(PeerDevice peer, std::vector<ScannedFile> scanned, const Snapshot& settings,
                     std::optional<std::vector<std::string>> relatives = std::nullopt, std::string itemId = {});
  void insertRow(TransferItem row);
  void finishReceive(const std::string& sessionId, const RecvSession::Finalized& result);

 private:
  TransferCenter(MainLoop& loop, NetContext& net, SettingsStore& settings, TransferConfig config, TransferLinks links);

  PeerDevice refreshed(const PeerDevice& peer) const;
  void parkFiles(const PeerDevice& to, const std::vector<ScannedFile>& scanned, const std::string& itemId,
                 const std::string& sessionId);
  std::string parkText(const PeerDevice& to, const std::string& text);
  void deliverText(const PeerDevice& to, const std::string& text, std::optional<QueuedSend> job, TextDone done = {});
  void runQueued(QueuedSend job, const PeerDevice& peer, std::function<void()> done);
  // How a send ended: `detail` is the completed row's text.
  using SendDone = std::function<void(std::exception_ptr, const std::string& detail)>;
  void startSend(const PeerDevice& peer, std::vector<FileOffer> files, std::vector<std::filesystem::path> paths,
                 const std::string& sessionId, const std::string& itemId, const Snapshot& settings, SendDone done);
  // Settles the queue entry and the row of a send that ended.
  void settleSend(const QueuedSend& entry, const PeerDevice& peer, std::exception_ptr error, const std::string& detail,
                  bool writeHistory);
  // Back into the queue after an attempt that could not reach the peer.
  void parkAgain(const QueuedSend& entry, const PeerDevice& peer, const std::string& detail = parkedDetail);
  // What a parked row says: why, when it is not the network.
  static std::string parkedText(std::exception_ptr e);

  MainLoop& loop_;
  NetContext& net_;
  SettingsStore& settings_;
  TransferConfig config_;
  Notifier* notifier_;
  HistoryStore* history_;
  std::shared_ptr<const LocalIdentity> identity_;
  std::shared_ptr<KnownDevices> known_;
  std::shared_ptr<RecvHub> hub_;
  std::shared_ptr<CancelFlags> flags_;

  TransferRows rows_;
  OfferPrompt prompt_;
  // Rows whose send runs now: never started a second time.
  std::set<std::string> running_;
  OfflineQueue queue_;
  std::shared_ptr<pipes::Unidentified> unidentified_;
  std::shared_ptr<pipes::ConnectionLimits> limits_, controlLimits_;
  std::shared_ptr<IntakeBudget> intake_;
  std::shared_ptr<pipes::DataConnections> dataConnections_;
  std::shared_ptr<DeliveredLog> delivered_;
  std::shared_ptr<ReservationBook> reservations_;
  std::unique_ptr<RepeatingTask> reservationTimer_;
};

}  // namespace tessora
