// Typed reads of optional JSON members: a missing key and null are alike
// (absent); a present value of the wrong type throws JsonError.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/language.h"

namespace tessora::jsonf {

using Json = nlohmann::ordered_json;

[[noreturn]] inline void typeError(const char* key, const char* want) {
  throw JsonError(wireText("JSON 字段类型不对：{0}（应为{1}）", key, want));
}

inline const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::optional<std::string> str(const Json& j, const char* key) {
  auto v = member(j, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) typeError(key, N_("字符串"));
  return v->get<std::string>();
}

inline std::optional<bool> boolean(const Json& j, const char* key) {
  auto v = member(j, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) typeError(key, N_("布尔值"));
  return v->get<bool>();
}

inline std::optional<int64_t> int64(const Json& j, const char* key) {
  auto v = member(j, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) typeError(key, N_("整数"));
    return int64_t(u);
  }
  if (!v->is_number_integer()) typeError(key, N_("整数"));
  return v->get<int64_t>();
}

inline std::optional<uint64_t> uint64(const Json& j, const char* key) {
  auto v = member(j, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  typeError(key, N_("非负整数"));
}

inline std::optional<uint16_t> port(const Json& j, const char* key) {
  auto v = uint64(j, key);
  if (!v) return std::nullopt;
  if (*v > 65535) typeError(key, "0-65535");
  return uint16_t(*v);
}

inline std::optional<double> number(const Json& j, const char* key) {
  auto v = member(j, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) typeError(key, N_("数字"));
  return v->get<double>();
}

inline std::optional<std::vector<std::string>> strings(const Json& j, const char* key) {
  auto v = member(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) typeError(key, N_("数组"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (auto& e : *v) {
    if (!e.is_string()) typeError(key, N_("字符串数组"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The shape a message of this protocol can have at most: an offer of the
// largest allowed file count is three levels deep and about 100,000 values.
constexpr int maxDepth = 8;
constexpr size_t maxValues = 200000;

// Checked before parsing: a parsed document takes many times the bytes of
// its text, so a stranger's deeply nested or many-valued text is refused
// unparsed.
inline bool withinShape(const uint8_t* data, size_t size) {
  int depth = 0;
  size_t values = 1;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < size; ++i) {
    uint8_t c = data[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return false;
      ++values;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',') {
      if (++values > maxValues) return false;
    }
  }
  return true;
}

// Parses one complete JSON object; anything else throws JsonError.
inline Json parseObject(const uint8_t* data, size_t size) {
  if (!withinShape(data, size)) throw JsonError(N_("JSON 嵌套太深或元素太多"));
  Json j;
  try {
    j = Json::parse(data, data + size);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
  if (!j.is_object()) throw JsonError(N_("JSON 不是对象"));
  return j;
}

inline std::string dump(const Json& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
}

}  // namespace tessora::jsonf
