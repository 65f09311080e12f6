// The counter side of the store code: opens, renews and closes the code in
// one of its reach modes (LAN, typed public address, router mapping, relay),
// and publishes the session, an error line and a hint line. Lives on the
// main loop; network work runs on the blocking pool, whose results hop back
// and are dropped when the code has changed meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "booth/booth_hub.h"
#include "core/signal.h"
#include "net/blocking_pool.h"
#include "net/main_loop.h"

namespace tessora {

class PortOpener;
class SettingsStore;

struct StoreBoothConfig {
  // False: the router is never asked for a port.
  bool mayProbeRouter = true;
  // Both default to the booth's own PortOpener.
  std::function<std::optional<std::string>(uint16_t, const std::vector<std::string>&)> openHTTP;
  std::function<void()> closeLast;
  std::chrono::milliseconds announceEvery{25000};
  std::chrono::seconds relayTimeout{60};
  // A code retired by guessing is replaced at once, but never sooner than
  // this after the last such replacement: a flood cannot make codes spin.
  std::chrono::milliseconds renewGap{60000};
  std::function<double()> clock;  // seconds since 1970
};

class StoreBooth : public std::enable_shared_from_this<StoreBooth> {
 public:
  static std::shared_ptr<StoreBooth> create(MainLoop& loop, BlockingPool& pool, SettingsStore& settings,
                                            std::shared_ptr<BoothHub> hub,
                                            std::function<std::vector<std::string>()> localIPs,
                                            StoreBoothConfig config = {});

  const std::optional<StoreSession>& session() const { return session_; }
  const std::string& errorText() const { return errorText_; }
  const std::string& reachHint() const { return reachHint_; }
  // The router let customers in: they scan over mobile data, straight to this
  // computer (a relay only points the way, and is not this).
  bool reachesByMobileData() const { return mobileReach_; }
  bool probing() const { return probing_; }
  // A relay has been asked for a code and has not answered yet.
  bool opening() const { return opening_; }
  // A line about what happened to the code on its own (guessing replaced it); empty otherwise.
  const std::string& notice() const { return notice_; }
  // Fires after every change of the six above.
  Signal<> changed;

  void open();
  void close();
  void noteIncoming(const std::filesystem::path& url);
  // Before the process ends: lets the relay hear of a closed code, for at
  // most `limit`; a farewell the pool has not started yet is said here.
  void waitForFarewells(std::chrono::milliseconds limit);
  // Before the process ends: deletes the router mapping on this thread
  // (work queued on the pool would not outlive the process).
  void closeMappingNow() { config_.closeLast(); }
  bool probingAllowed() const;
  std::string lanBase() const;

 private:
  StoreBooth(MainLoop& loop, BlockingPool& pool, SettingsStore& settings, std::shared_ptr<BoothHub> hub,
             std::function<std::vector<std::string>()> localIPs, StoreBoothConfig config);
  void openAtRelay(const std::string& base);
  // Asks the router for the gateway's port (dropping the last mapping first);
  // `done` gets the public base it gave, if any.
  void mapPort(std::function<void(StoreBooth&, std::optional<std::string>)> done);
  void startDirect(const std::string& base, const StoreSession& session);
  void announceTick(const std::string& base, const std::string& id, uint64_t generation, std::string wan);
  void announce(const std::string& base, const StoreSession& session, const std::string& wan);
  // The hub retired code `id`: the shown one is replaced, like a new code from
  // the pane, except that customers it let in keep sending for a while, or
  // until the code is closed.
  void retired(const std::string& id);
  void renew();
  // Tells the relay that a code is closed; waitForFarewells waits for it.
  void farewell(const std::string& base, const std::string& id, const std::string& token);
  // Runs `work` on the pool and `done` with its result on the main loop, if this still exists.
  template <class R>
  void background(std::function<R()> work, std::function<void(StoreBooth&, R)> done);

  MainLoop& loop_;
  BlockingPool& pool_;
  SettingsStore& settings_;
  std::shared_ptr<BoothHub> hub_;
  std::function<std::vector<std::string>()> localIPs_;
  StoreBoothConfig config_;

  std::optional<StoreSession> session_;
  std::string errorText_;
  std::string reachHint_;
  bool mobileReach_ = false;
  void setReach(std::string hint, bool mobileData = false) {
    reachHint_ = std::move(hint);
    mobileReach_ = mobileData;
  }
  bool probing_ = false;
  bool opening_ = false;
  std::string notice_;
  std::optional<std::chrono::steady_clock::time_point> lastRenewal_;
  bool renewWaiting_ = false;
  std::string probeToken_;
  uint64_t pollGeneration_ = 0;  // a new number cancels the running announce loop
  std::string relayBase_;
  struct Farewell;
  std::vector<std::shared_ptr<Farewell>> farewells_;
  // An announce is on its way to the relay.
  std::shared_ptr<std::atomic<bool>> announcing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tessora
