// Standard strings as the views' QString, shared by the bridges. Stateless.
#pragma once

#include <QString>

#include <optional>
#include <string>

namespace tessora {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// The text `field` makes of `value`, or an empty one when there is no value.
template <class T, class F>
QString textOf(const std::optional<T>& value, F field) {
  return value ? q(field(*value)) : QString();
}

// Keeps `now` as what was seen last; true when it differs.
template <class T>
bool differs(T& seen, T now) {
  if (now == seen) return false;
  seen = std::move(now);
  return true;
}

}  // namespace tessora
