// What the network coroutines tell the transfer centre, and the one thing
// they ask of it (whether to take an offer). They hold it weakly: once the
// centre is gone, what they would say is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "discovery/peer_device.h"
#include "persist/known_devices.h"
#include "transfer/recv_session.h"
#include "transfer/transfer_types.h"

namespace tessora {

// Implemented by the centre; every call comes on the main loop.
class PipeEvents {
 public:
  virtual ~PipeEvents() = default;
  // A send's row changes.
  virtual void rowChanged(const std::string& itemId, const std::function<void(TransferItem&)>& change) = 0;
  // A receive was accepted and prepared: its row.
  virtual void rowAdded(TransferItem row) = 0;
  // Bytes of a receive session were written.
  virtual void received(const std::string& sessionId, uint64_t added, double speed) = 0;
  // The sender cancelled a receive session.
  virtual void senderCancelled(const std::string& sessionId, const std::string& reason) = 0;
  // Whether to take an offer; `answer` may come as late as the user does.
  virtual void decide(const Offer& offer, const std::string& peerName, const PeerTrust& caller,
                      std::function<void(OfferDecision)> answer) = 0;
  // The sender of the offer `offerId` hung up while it was asked about.
  virtual void withdrawn(const std::string& offerId) = 0;
  // A receive session's files were finalized (or found incomplete).
  virtual void finished(const std::string& sessionId, const RecvSession::Finalized& result) = 0;
  virtual void textArrived(const std::string& name, const std::string& body, const PeerTrust& from) = 0;
  // A computer that called in and is the device its id names.
  virtual void callerMet(const PeerDevice& peer) = 0;
  // A device proved it holds this key.
  virtual void keyProven(const std::string& deviceId, const std::string& key) = 0;
};

}  // namespace tessora
