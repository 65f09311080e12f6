#include "web/route_access.h"

namespace tessora {

AccessRefusal accessRefusal(RouteAccess access, const CallerFacts& caller) {
  if (access == RouteAccess::anyone || access == RouteAccess::customerPin) return AccessRefusal::none;
  if (!caller.onLocalNetwork()) return AccessRefusal::outsideNetwork;
  if (!caller.namesThisComputer()) return AccessRefusal::foreignName;
  if (access == RouteAccess::invitedPhone && !caller.invited()) return AccessRefusal::notInvited;
  return AccessRefusal::none;
}

}  // namespace tessora
