/*
 * Holds at most one open offer together with the callback that awaits its decision. The user's
 * answer, the time-out and a reset all end in settle(), which clears the offer before it reports.
 * Observers get willChange ahead of each change to the offer or text.
 */
#include "transfer/offer_prompt.h"

namespace tessora {

OfferPrompt::OfferPrompt(MainLoop& loop, std::chrono::milliseconds timeout, Signals signals)
    : loop_(loop), timeout_(timeout), signals_(signals) {}

OfferPrompt::~OfferPrompt() { *alive_ = false; }

bool OfferPrompt::ask(IncomingOffer offer, std::function<void(bool)> answer) {
  assertOnMain(loop_);
  if (waiter_) return false;
  signals_.willChange.emit();
  offer_ = std::move(offer);
  waiter_ = std::move(answer);
  signals_.offerArrived.emit(*offer_);
  // Counted, not named: a send offered again keeps its session id, and an
  // earlier time-out must not refuse it early.
  loop_.postAfter(timeout_, [this, alive = alive_, ticket = ++asked_] {
    // If offer 1 was answered and offer 2 now waits, timer 1 sees asked_ at 2 and does nothing.
    // `alive` comes first because members are gone after destruction.
    if (*alive && waiter_ && asked_ == ticket) settle(false);
  });
  return true;
}

bool OfferPrompt::answer(const std::string& offerId, bool accept) {
  assertOnMain(loop_);
  if (!offer_ || offer_->id != offerId) return false;
  settle(accept);
  return true;
}

void OfferPrompt::settle(bool accept) {
  signals_.willChange.emit();
  offer_.reset();
  // Emptied before the call, so the callback can already ask the next question.
  auto waiter = std::move(waiter_);
  waiter_ = nullptr;
  if (waiter) waiter(accept);
}

void OfferPrompt::reset() {
  signals_.willChange.emit();
  text_.reset();
  settle(false);
}

void OfferPrompt::clearText() {
  if (!text_) return;
  signals_.willChange.emit();
  text_.reset();
}

void OfferPrompt::showText(IncomingText text) {
  assertOnMain(loop_);
  signals_.willChange.emit();
  text_ = std::move(text);
  signals_.textArrived.emit(*text_);
}

}  // namespace tessora
