#include "discovery/dns_sd.h"
#include "core/language.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <syslog.h>

#include <atomic>
#include <cstdlib>

namespace tessora {

std::vector<PeerDevice> peersFromService(const std::string& serviceName, int port,
                                         const std::map<std::string, std::string>& txt,
                                         const std::vector<std::string>& addresses, Clock::time_point now) {
  std::vector<PeerDevice> out;
  if (port <= 0) return out;
  if (port > 65535) port = 65535;
  std::string name = serviceName, os = N_("电脑"), id;
  uint16_t httpPort = uint16_t(port - 1);
  auto get = [&](const char* key) -> std::string {
    auto it = txt.find(key);
    return it == txt.end() ? "" : it->second;
  };
  if (!get("id").empty()) id = get("id");
  if (!get("name").empty()) name = get("name");
  if (auto http = get("http"); !http.empty()) {
    char* end = nullptr;
    unsigned long v = std::strtoul(http.c_str(), &end, 10);
    if (end && *end == '\0' && v <= 65535 && http.find_first_not_of("0123456789") == std::string::npos)
      httpPort = uint16_t(v);
  }
  if (!get("os").empty()) os = get("os");
  for (const auto& a : addresses) {
    if (a.empty() || a.rfind("127.", 0) == 0 || a.rfind("169.254", 0) == 0) continue;
    PeerDevice p;
    p.id = id.empty() ? "bonjour-" + a + "-" + std::to_string(port) : id;
    p.name = name;
    p.host = a;
    p.port = uint16_t(port);
    p.httpPort = httpPort;
    p.os = os;
    p.lastSeen = now;
    p.via = N_("局域网名字");
    out.push_back(p);
  }
  return out;
}

namespace {
// Shared by all instances, so repeated failed starts log the message once per process.
std::atomic<bool> saidUnavailable{false};
constexpr const char* kType = "_tessora._tcp";
}  // namespace

struct DnsSd::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  Advert advert;
  std::string name;
  std::function<void(PeerDevice)> onPeer;

  // May be called at any time: it does nothing for port 0 or before the client is running, and
  // clientEvent() calls it again on reaching that state.
  void publish() {
    if (advert.port == 0) return;
    if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
    if (!group) group = avahi_entry_group_new(client, &Impl::groupEvent, this);
    if (!group) return;
    // Empties the group first, since start() and the callbacks may both publish and the service
    // would otherwise be added twice.
    avahi_entry_group_reset(group);
    AvahiStringList* list = nullptr;
    for (auto& [k, v] : advert.txt) list = avahi_string_list_add_pair(list, k.c_str(), v.c_str());
    if (avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                             name.c_str(), kType, nullptr, nullptr, advert.port, list) == 0)
      avahi_entry_group_commit(group);
    // Avahi copies the list when adding the service, so it is freed here whether or not that
    // succeeded.
    avahi_string_list_free(list);
  }

  static void groupEvent(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
    auto* me = static_cast<Impl*>(self);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Picks the next free-looking name, such as "Tessora #2" after "Tessora", and keeps it for
      // later publishing until the next start().
      char* alt = avahi_alternative_service_name(me->name.c_str());
      me->name = alt;
      avahi_free(alt);
      me->publish();
    }
  }

  static void clientEvent(AvahiClient* c, AvahiClientState state, void* self) {
    auto* me = static_cast<Impl*>(self);
    // Avahi can call this from inside avahi_client_new, before start() has stored the returned
    // pointer; publish() needs it already.
    me->client = c;
    if (state == AVAHI_CLIENT_S_RUNNING) me->publish();
    // The host name is not settled in these states, so the entries are withdrawn until the running
    // state publishes them again.
    if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      if (me->group) avahi_entry_group_reset(me->group);
    }
  }

  static void resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                       const char* serviceName, const char*, const char*, const char*, const AvahiAddress* address,
                       uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<Impl*>(self);
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
      char buf[AVAHI_ADDRESS_STR_MAX];
      avahi_address_snprint(buf, sizeof buf, address);
      std::map<std::string, std::string> fields;
      for (auto* l = txt; l; l = avahi_string_list_get_next(l)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(l, &key, &value, &size) == 0) {
          // A TXT entry without "=" has a null value and is skipped; the explicit size keeps
          // values containing zero bytes whole.
          if (key && value) fields[key] = std::string(value, size);
          avahi_free(key);
          avahi_free(value);
        }
      }
      for (auto& p : peersFromService(serviceName ? serviceName : "", port, fields, {buf}, Clock::now()))
        if (me->onPeer) me->onPeer(p);
    }
    // Each resolver serves for one answer and is freed on failure as well as success.
    avahi_service_resolver_free(r);
  }

  static void browsed(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                      const char* serviceName, const char* type, const char* domain, AvahiLookupResultFlags,
                      void* self) {
    auto* me = static_cast<Impl*>(self);
    // Only new services matter here; a removal event does not reach onPeer.
    if (event != AVAHI_BROWSER_NEW || !me->client) return;
    // Avahi gives up on a resolution by itself after its own time-out.
    avahi_service_resolver_new(me->client, iface, proto, serviceName, type, domain, AVAHI_PROTO_INET,
                               AvahiLookupFlags(0), &Impl::resolved, me);
  }
};

DnsSd::DnsSd() : impl_(std::make_unique<Impl>()) {}
DnsSd::~DnsSd() { stop(); }

bool DnsSd::running() const { return impl_->client != nullptr; }

bool DnsSd::start(const Advert& advert, bool browse, std::function<void(PeerDevice)> onPeer) {
  stop();
  auto& m = *impl_;
  m.advert = advert;
  m.name = advert.name.empty() ? "Tessora" : advert.name;
  m.onPeer = std::move(onPeer);
  m.poll = avahi_threaded_poll_new();
  if (!m.poll) return false;
  int error = 0;
  avahi_threaded_poll_lock(m.poll);
  m.client = avahi_client_new(avahi_threaded_poll_get(m.poll), AvahiClientFlags(0), &Impl::clientEvent, &m, &error);
  if (!m.client) {
    avahi_threaded_poll_unlock(m.poll);
    avahi_threaded_poll_free(m.poll);
    m.poll = nullptr;
    if (!saidUnavailable.exchange(true))
      syslog(LOG_INFO, "%s", wireText("局域网名字服务不可用（{0}），只用广播和扫描发现设备", avahi_strerror(error)).c_str());
    return false;
  }
  m.publish();
  if (browse)
    m.browser = avahi_service_browser_new(m.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kType, "local",
                                          AvahiLookupFlags(0), &Impl::browsed, &m);
  avahi_threaded_poll_unlock(m.poll);
  avahi_threaded_poll_start(m.poll);
  return true;
}

void DnsSd::stop() {
  auto& m = *impl_;
  if (!m.poll) return;
  // Joins the poll thread, so the frees below need no lock. It must not run on that thread, which
  // rules out calling start() or stop() from within onPeer.
  avahi_threaded_poll_stop(m.poll);
  if (m.browser) avahi_service_browser_free(m.browser);
  if (m.group) avahi_entry_group_free(m.group);
  // Comes after the browser and group because freeing the client also frees whatever still belongs
  // to it, including unfinished resolvers.
  if (m.client) avahi_client_free(m.client);
  avahi_threaded_poll_free(m.poll);
  m.browser = nullptr;
  m.group = nullptr;
  m.client = nullptr;
  m.poll = nullptr;
}

}  // namespace tessora
