// An HTTP answer as a loopback test reads it: status, head, body and headers.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace tessora::testing {

struct HttpAnswer {
  bool answered = false;
  std::string raw, status, head, body;  // status: "200 OK"
  std::map<std::string, std::string> headers;  // names as sent
  // A header's value by its name in any case; empty when absent.
  std::string header(const std::string& name) const {
    auto same = [&](const std::string& a) {
      return std::equal(a.begin(), a.end(), name.begin(), name.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
      });
    };
    for (const auto& [n, v] : headers)
      if (same(n)) return v;
    return "";
  }
};

inline HttpAnswer parseAnswer(const std::string& raw) {
  HttpAnswer r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.answered = true;
  r.head = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  auto firstEnd = raw.find("\r\n");
  r.status = raw.substr(9, firstEnd - 9);
  size_t p = firstEnd + 2;
  while (p < end) {
    auto q = raw.find("\r\n", p);
    auto line = raw.substr(p, q - p);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[line.substr(0, colon)] = value;
    }
    p = q + 2;
  }
  return r;
}

}  // namespace tessora::testing
