// Small blocking HTTP requests (the relay) through libcurl; run them off the main thread.
#pragma once

#include <chrono>
#include <string>

namespace tessora {

struct HttpResult {
  bool transportOk = false;
  long status = 0;
  std::string body;
};

// Owns nothing between calls; each call blocks, so the blocking pool runs it.
struct HttpClient {
  // An absolute http or https address.
  static bool isValidURL(const std::string& url);
  static HttpResult post(const std::string& url, const std::string& contentType, const std::string& body,
                         std::chrono::seconds timeout);
};

}  // namespace tessora
