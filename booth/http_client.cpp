/*
 * Posts a body with libcurl, blocking until the transfer ends, and tests whether a text is an
 * absolute http or https address. Both entry points run globalInit first, so the library is set up
 * once however many threads arrive together. The answer flows through collect into the result's
 * body; a failed transfer may leave part of one there, so callers must look at transportOk before
 * they use the rest.
 */
#include "booth/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tessora {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size is tested before the append, so a body may end up to one chunk above 1 MiB. Returning 0
// for a chunk makes libcurl abort the transfer, which leaves transportOk false.
size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Answers we read are small; a relay that sends more is not one.
  if (body->size() > (size_t(1) << 20)) return 0;
  body->append(data, size * count);
  return size * count;
}

}  // namespace

bool HttpClient::isValidURL(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host &&
            (std::string(scheme) == "http" || std::string(scheme) == "https");
  // Either pointer may still be null when the chain above stopped early; curl_free accepts that.
  curl_free(scheme);
  curl_free(host);
  return ok;
}

HttpResult HttpClient::post(const std::string& url, const std::string& contentType, const std::string& body,
                            std::chrono::seconds timeout) {
  globalInit();
  HttpResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return result;
  curl_slist* headers = nullptr;
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so body must stay alive until the transfer ends.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, long(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result.body);
  result.transportOk = curl_easy_perform(curl.get()) == CURLE_OK;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  return result;
}

}  // namespace tessora
