// The question put to the user: the one offer waiting for an answer, with
// the time-out that refuses it unanswered, and the last text that came in.
// Main loop only; it announces through its owner's signals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/signal.h"
#include "net/main_loop.h"
#include "transfer/transfer_types.h"

namespace tessora {

class OfferPrompt {
 public:
  struct Signals {
    Signal<>& willChange;
    Signal<const IncomingOffer&>& offerArrived;
    Signal<const IncomingText&>& textArrived;
  };
  OfferPrompt(MainLoop& loop, std::chrono::milliseconds timeout, Signals signals);
  ~OfferPrompt();
  OfferPrompt(const OfferPrompt&) = delete;
  OfferPrompt& operator=(const OfferPrompt&) = delete;

  const std::optional<IncomingOffer>& offer() const { return offer_; }
  const std::optional<IncomingText>& text() const { return text_; }

  // Puts `offer` to the user; `answer` hears the decision, or a refusal when
  // nobody answers in time. While another offer waits, nothing is asked and
  // false comes back: an offer never takes the place of one the user sees.
  bool ask(IncomingOffer offer, std::function<void(bool)> answer);
  // The user's answer to the offer `offerId`; false when that offer no
  // longer waits (answered, timed out), and nothing else is answered.
  bool answer(const std::string& offerId, bool accept);
  // Both questions go: the text is dropped and the offer refused.
  void reset();
  void clearText();
  void showText(IncomingText text);

 private:
  void settle(bool accept);

  MainLoop& loop_;
  std::chrono::milliseconds timeout_;
  Signals signals_;
  std::optional<IncomingOffer> offer_;
  std::optional<IncomingText> text_;
  std::function<void(bool)> waiter_;
  uint64_t asked_ = 0;
  // Time-outs still scheduled find this false once the prompt is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessora
