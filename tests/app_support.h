// Small helpers of the tests that run whole application states on
// loopback: free ports for a state's three sockets, files, listed devices.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_state.h"
#include "discovery/peer_device.h"
#include "relay/relay_server.h"
#include "peer_fixture.h"
#include "test_ports.h"

namespace tessora::testing {

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A relay on loopback for a store code, and the address a state is given for it.
inline std::shared_ptr<RelayServer> loopbackRelay(NetContext& net) {
  RelayConfig config;
  config.publicURL = "http://127.0.0.1";
  auto relay = RelayServer::create(net, config);
  relay->start();
  return relay;
}

inline std::string relayURL(RelayServer& relay) {
  return "http://127.0.0.1:" + std::to_string(relay.localEndpoint().port());
}

// A computer in the device list, heard of just now.
inline PeerDevice listed(const std::string& id, const std::string& name, const std::string& host, uint16_t port) {
  auto p = peerNamed(id, name, host, port);
  p.httpPort = uint16_t(port - 1);
  p.os = "Linux";
  p.lastSeen = Clock::now();
  p.via = "UDP 广播";
  return p;
}

// Everything of a state in `root`/`name` and a settings domain of its own:
// no subnet scan, no browsing, no router.
inline AppStateConfig privateConfig(const std::filesystem::path& root, const std::string& domain,
                                    const std::string& name) {
  AppStateConfig c;
  c.domain = SettingsDomain::open(domain + name);
  c.historyFile = root / name / "history.json";
  c.knownDevicesFile = root / name / "known-devices.json";
  c.transfer.queueFile = root / name / "queue.json";
  c.transfer.deliveredFile = root / name / "delivered.json";
  c.discovery.lookAround = false;
  c.gateway.tempFolder = root / name / "tmp";
  std::filesystem::create_directories(c.gateway.tempFolder);
  c.booth.mayProbeRouter = false;
  return c;
}

}  // namespace tessora::testing
