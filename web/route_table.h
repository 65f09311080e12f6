// The routes of one HTTP front end (phone gateway with the booth's routes,
// or relay): method, path pattern, who may use it and the handler. Built
// before the server starts and only read after, from any connection's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/route_access.h"

namespace tessora {

// A path pattern in one of three forms; each mirrors a shape clients
// already use, quirks included.
class RoutePattern {
 public:
  // Segment for segment, empty ones too: "{}" captures one non-empty
  // segment, anything else matches itself ("/b/{}" refuses "/b//x").
  static RoutePattern segments(std::string_view pattern);
  // The route starts as the pattern does up to its first "{}"; from there
  // doubled and trailing slashes are skipped ("/b/{}" takes "/b//x/").
  // `more`: further segments may follow the pattern's.
  static RoutePattern loose(std::string_view pattern, bool more = false);
  // The route starts with `head` and ends with `tail`, which may share
  // characters ("/b/" and "/upload" take "/b/upload"). The one capture is
  // what lies between without slashes at its ends, empty when they overlap.
  static RoutePattern between(std::string_view head, std::string_view tail = {});

  // The captures, or nullopt when the route is not of this shape.
  std::optional<std::vector<std::string>> match(std::string_view route) const;

 private:
  enum class Form { segments, loose, between };
  RoutePattern(Form form, std::string_view text, std::string_view tail, bool more)
      : form_(form), text_(text), tail_(tail), more_(more) {}

  Form form_;
  std::string text_, tail_;
  bool more_;
};

template <class Handler>
class RouteTable {
 public:
  struct Route {
    std::vector<std::string> methods;
    RoutePattern pattern;
    RouteAccess access;
    Handler handler;
  };
  struct Found {
    const Route* route;
    std::vector<std::string> captures;
  };

  void add(Route route) { routes_.push_back(std::move(route)); }
  void add(std::vector<Route> routes) {
    for (auto& r : routes) routes_.push_back(std::move(r));
  }
  // The first route, in the order added, that takes this method and path.
  std::optional<Found> find(std::string_view method, std::string_view route) const {
    for (const auto& r : routes_) {
      bool methodFits = false;
      for (const auto& m : r.methods) methodFits = methodFits || m == method;
      if (!methodFits) continue;
      if (auto captures = r.pattern.match(route)) return Found{&r, std::move(*captures)};
    }
    return std::nullopt;
  }

 private:
  std::vector<Route> routes_;
};

}  // namespace tessora
