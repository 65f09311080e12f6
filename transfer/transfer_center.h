// TransferCenter: the one coordinator of everything that moves between
// computers: what the engine and the front ends call to send, answer and
// watch, handed on to the sending side, the receiving side and the queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
#include "transfer/pipe_events.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"
#include "transfer/send_queue.h"
#include "transfer/transfer_config.h"
#include "transfer/transfer_history.h"
#include "transfer/transfer_rows.h"
#include "transfer/transfer_types.h"

namespace tessora {

// What the centre works with besides its settings; each may be left out.
struct TransferLinks {
  Notifier* notifier = nullptr;
  HistoryStore* history = nullptr;
  // Who sends; default: this computer as its settings say.
  std::shared_ptr<const LocalIdentity> identity;
  // The keys of devices met before; default: none kept (every key is new).
  std::shared_ptr<KnownDevices> known;
};

// What the centre tells, and asks, the rest of the program; each may be left out.
struct TransferHooks {
  // A computer that called in and is the device its id names.
  std::function<void(const PeerDevice&)> discovered;
  // This computer's user cancelled a session.
  std::function<void(const std::string&)> cancelSession;
  // The current view of a device, by id, for queued and refreshed sends.
  std::function<std::optional<PeerDevice>(const std::string&)> livePeer;
};

// Owns the rows (TransferRows), the question put to the user (OfferPrompt),
// the offline queue (OfflineQueue), the sending side (Sending) and the
// receiving side (Receiving); the network coroutines they start hear nothing
// of it but PipeEvents. Lives on the main loop.
class TransferCenter : public std::enable_shared_from_this<TransferCenter> {
 public:
  static constexpr const char* parkedDetail = Sending::parkedDetail;
  // Longer texts are kept shortened in the history (they are shown whole).
  static constexpr size_t historyTextLimit = TransferHistory::textLimit;

  static std::shared_ptr<TransferCenter> create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                                TransferConfig config = {}, TransferLinks links = {},
                                                TransferHooks hooks = {});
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

  // The current view of a device, as the hook gives it (nothing without one).
  std::optional<PeerDevice> livePeer(const std::string& id) const { return sending_.livePeer(id); }

  // ---- rows of transfers the centre does not run ----
  // For the phone page's and the store code's transfers (app/, and the
  // window's tests); the centre's own transfers write their rows themselves.
  void insertRow(TransferItem row);
  void mark(const std::string& sessionId, TransferState state, const std::string& detail);
  void mutate(const std::string& itemId, const std::function<void(TransferItem&)>& change);
  void fail(const std::string& peerName, const std::string& message, const std::optional<std::string>& itemId);
  // A new failed row, when there is none, files under the peer's conversation.
  void fail(const PeerDevice& peer, const std::string& message, const std::optional<std::string>& itemId);
  // A text reached `peerName` (a computer, or the phones' page): into the
  // history, shortened as received texts are.
  void noteTextSent(const std::string& peerName, const std::string& text);
  void notify(const std::string& title, const std::string& body);

  // ---- rows ----
  // A typed address became device `to`: its rows and queued sends follow.
  void rekeyPeer(const std::string& from, const std::string& to, const std::string& name);
  void cancel(const std::string& itemId);
  // A path that may be opened: inside the receive folder, or a row's own path.
  std::optional<std::filesystem::path> safeOpenPath(const std::filesystem::path& path) const;

  // ---- sending ----
  // Returns the id of the row that will show how the send goes.
  std::string send(const PeerDevice& to, const std::vector<std::filesystem::path>& urls);
  using TextOutcome = Sending::TextOutcome;
  using TextDone = Sending::TextDone;
  // `done` (optional) hears how this one text went.
  void sendText(const PeerDevice& to, const std::string& text, TextDone done = {});
  static bool shouldQueue(const PeerDevice& peer) { return Sending::shouldQueue(peer); }
  // Sends files already scanned (the engine's tests: a folder's files keep
  // their `relatives`).
  void beginFileSend(PeerDevice peer, std::vector<ScannedFile> scanned, const Snapshot& settings,
                     std::optional<std::vector<std::string>> relatives = std::nullopt, std::string itemId = {});

  // ---- receiving ----
  // See Receiving::start.
  void startReceiving();
  // Every accepted connection of the peer-protocol listener comes here.
  void handleInbound(tcp::socket socket);
  // The user's answer to the offer `offerId`; false when that offer no
  // longer waits, and then nothing else is answered.
  bool acceptIncoming(const std::string& offerId);
  bool rejectIncoming(const std::string& offerId);
  void resetDialogs();
  void clearIncomingText();

  // ---- offline queue ----
  // Takes what the queue file holds and shows a row for each entry.
  void restoreQueue();
  void flushPending();
  void startRetryTimer();
  void flush(const PeerDevice& to);
  // An entry put into, or taken out of, the queue as it is (the tests).
  void enqueue(const QueuedSend& entry);
  void dropQueued(const std::string& itemId);

  // The receiving side's shared state, for the engine's tests.
  RecvHub& hub() { return receiving_.hub(); }
  const IntakeBudget& intake() const { return receiving_.intake(); }
  // The window's file shell reads the receive folder here.
  SettingsStore& settings() { return settings_; }

 private:
  // What the coroutines say, handed on to the rows and the prompt.
  class Events;

  TransferCenter(MainLoop& loop, NetContext& net, SettingsStore& settings, TransferConfig config, TransferLinks links,
                 TransferHooks hooks);

  void decide(const Offer& offer, const std::string& peerName, const PeerTrust& caller,
              std::function<void(OfferDecision)> answer);
  void finishReceive(const std::string& sessionId, const RecvSession::Finalized& result);
  void showText(const std::string& name, const std::string& body, const PeerTrust& from);

  MainLoop& loop_;
  NetContext& net_;
  SettingsStore& settings_;
  TransferConfig config_;
  Notifier* notifier_;
  TransferHistory history_;
  std::shared_ptr<const LocalIdentity> identity_;
  std::shared_ptr<KnownDevices> known_;
  TransferHooks hooks_;
  std::shared_ptr<CancelFlags> flags_;
  std::shared_ptr<Events> events_;

  TransferRows rows_;
  OfferPrompt prompt_;
  OfflineQueue queue_;
  Sending sending_;
  Receiving receiving_;
};

}  // namespace tessora
