#include "transfer/receiving.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "transfer/pipes.h"

namespace tessora {

Receiving::Receiving(MainLoop& loop, NetContext& net, const TransferConfig& config,
                     std::filesystem::path deliveredFile, std::filesystem::path reservationsFolder)
    : loop_(loop),
      net_(net),
      config_(config),
      intake_(std::make_shared<IntakeBudget>(config.intakeInAll, config.intakePerAddress)),
      dataConnections_(std::make_shared<pipes::DataConnections>()),
      delivered_(std::make_shared<DeliveredLog>(std::move(deliveredFile))),
      reservations_(std::make_shared<ReservationBook>(std::move(reservationsFolder), config.reservationIdle)) {
  hub_->attachBook(reservations_);
}

Receiving::~Receiving() = default;

void Receiving::start() {
  assertOnMain(loop_);
  if (reservationTimer_) return;
  // The receiving process finishes what a kill cut short before it takes
  // any new files, and only then gives back what such a run still holds.
  delivered_->completePending();
  // File work, off the main loop; a folder that cannot be read is tried again at the next start.
  asio::post(net_.io(), [book = reservations_] {
    try {
      book->releaseLeftovers();
    } catch (const std::exception&) {
    }
  });
  auto tick = std::clamp(config_.reservationIdle / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(10000));
  reservationTimer_ = loop_.every(tick, [this] {
    asio::post(net_.io(), [book = reservations_, hub = hub_] {
      try {
        book->releaseIdle(*hub, ReservationBook::Clock::now());
      } catch (const std::exception&) {
      }
    });
  });
}

void Receiving::take(tcp::socket socket, Answerer answerer) {
  assertOnMain(loop_);
  start();
  if (!unidentified_) unidentified_ = std::make_shared<pipes::Unidentified>(config_.maxUnidentified);
  auto job = std::make_shared<pipes::InboundJob>();
  job->events = std::move(answerer.events);
  job->loop = &loop_;
  job->settings = std::move(answerer.settings);
  job->hub = hub_;
  job->ownId = std::move(answerer.ownId);
  job->timeouts = config_.timeouts;
  job->unidentified = unidentified_;
  if (!limits_)
    limits_ = std::make_shared<pipes::ConnectionLimits>(config_.connectionsPerAddress, config_.connectionsInAll);
  job->limits = limits_;
  if (!controlLimits_)
    controlLimits_ = std::make_shared<pipes::ConnectionLimits>(config_.controlPerAddress, config_.controlInAll);
  job->controlLimits = controlLimits_;
  job->intake = intake_;
  job->dataConnections = dataConnections_;
  job->delivered = delivered_;
  job->flags = std::move(answerer.flags);
  job->identity = std::move(answerer.identity);
  job->known = std::move(answerer.known);
  // The connection moves onto a strand of its own.
  auto strand = net_.strand();
  asio::error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  auto native = socket.release();
  asio::co_spawn(
      strand,
      [job, strand, native, protocol]() mutable -> asio::awaitable<void> {
        tcp::socket s(strand);
        asio::error_code ec;
        s.assign(protocol, native, ec);
        if (ec) co_return;
        co_await pipes::inbound(job, std::move(s));
      },
      asio::detached);
}

void Receiving::cancelHere(const std::string& sessionId, bool receive) {
  if (auto session = hub_->find(sessionId)) {
    session->cancelledHere = true;
    session->cancelled = true;
  }
  // The sender may offer it again after a restart of this computer.
  if (receive) delivered_->recordCancel(sessionId);
}

}  // namespace tessora
