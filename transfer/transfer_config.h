// The settings of the transfer engine that are not the user's: files,
// time-outs and limits, shortened or redirected by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/bytes.h"
#include "net/intake_budget.h"

namespace tessora {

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

}  // namespace tessora
