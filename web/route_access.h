// Who may use a route, decided in one place for the phone gateway, the store
// booth and the relay. Pure function; any thread.
#pragma once

#include <functional>

namespace tessora {

enum class RouteAccess {
  anyone,        // the same for everyone (the pages' icon): no address, name or cookie asked
  localPage,     // a client on the local network that names this computer
  invitedPhone,  // as localPage, with the phone's invitation cookie
  customerPin,   // anyone, under any name: the route checks the code's PIN itself
};

enum class AccessRefusal {
  none,
  outsideNetwork,  // answered as "not found": a mapped port shows only the store code
  foreignName,     // DNS rebinding: a page under another name
  notInvited,
};

// Each fact is asked only when the access needs it, in this order.
struct CallerFacts {
  std::function<bool()> onLocalNetwork;
  std::function<bool()> namesThisComputer;
  std::function<bool()> invited;
};

AccessRefusal accessRefusal(RouteAccess access, const CallerFacts& caller);

}  // namespace tessora
