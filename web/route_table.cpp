#include "web/route_table.h"

#include "web/http_message.h"

namespace tessora {

namespace {

constexpr std::string_view capture = "{}";

std::vector<std::string_view> allSegments(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = text.find('/');
    out.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    text.remove_prefix(slash + 1);
  }
}

// Pattern segments against route segments, one for one (the route's may run on when `more`).
std::optional<std::vector<std::string>> matchSegments(const std::vector<std::string_view>& pattern,
                                                      const std::vector<std::string_view>& route, bool more) {
  if (route.size() < pattern.size() || (!more && route.size() != pattern.size())) return std::nullopt;
  std::vector<std::string> captures;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == capture) {
      if (route[i].empty()) return std::nullopt;
      captures.emplace_back(route[i]);
    } else if (pattern[i] != route[i]) {
      return std::nullopt;
    }
  }
  return captures;
}

}  // namespace

RoutePattern RoutePattern::segments(std::string_view pattern) { return {Form::segments, pattern, {}, false}; }

RoutePattern RoutePattern::loose(std::string_view pattern, bool more) { return {Form::loose, pattern, {}, more}; }

RoutePattern RoutePattern::between(std::string_view head, std::string_view tail) {
  return {Form::between, head, tail, false};
}

std::optional<std::vector<std::string>> RoutePattern::match(std::string_view route) const {
  switch (form_) {
    case Form::segments:
      return matchSegments(allSegments(text_), allSegments(route), false);
    case Form::loose: {
      auto head = std::string_view(text_).substr(0, text_.find(capture));
      if (!route.starts_with(head)) return std::nullopt;
      return matchSegments(http::splitNonEmpty(text_, '/'), http::splitNonEmpty(route, '/'), more_);
    }
    case Form::between: {
      if (!route.starts_with(text_) || !route.ends_with(tail_)) return std::nullopt;
      size_t ends = text_.size() + tail_.size();
      auto inner = route.size() >= ends ? route.substr(text_.size(), route.size() - ends) : std::string_view();
      while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
      return std::vector<std::string>{std::string(inner)};
    }
  }
  return std::nullopt;
}

}  // namespace tessora
