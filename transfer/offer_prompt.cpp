#include "transfer/offer_prompt.h"

namespace tessora {

OfferPrompt::OfferPrompt(MainLoop& loop, std::chrono::milliseconds timeout, Signals signals)
    : loop_(loop), timeout_(timeout), signals_(signals) {}

OfferPrompt::~OfferPrompt() { *alive_ = false; }

void OfferPrompt::ask(IncomingOffer offer, std::function<void(bool)> answer) {
  assertOnMain(loop_);
  if (waiter_) this->answer(false);
  signals_.willChange.emit();
  offer_ = std::move(offer);
  waiter_ = std::move(answer);
  signals_.offerArrived.emit(*offer_);
  loop_.postAfter(timeout_, [this, alive = alive_, id = offer_->id] {
    if (*alive && offer_ && offer_->id == id) this->answer(false);
  });
}

void OfferPrompt::answer(bool accept) {
  assertOnMain(loop_);
  signals_.willChange.emit();
  offer_.reset();
  auto waiter = std::move(waiter_);
  waiter_ = nullptr;
  if (waiter) waiter(accept);
}

void OfferPrompt::reset() {
  signals_.willChange.emit();
  text_.reset();
  answer(false);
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
