#include "transfer/transfer_history.h"

#include <chrono>
#include <cstdint>

#include "core/names.h"

namespace tessora {

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A long text shortened at a character boundary.
std::string shortened(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

}  // namespace

void TransferHistory::files(const TransferItem& row, const char* kind) const {
  if (!store_) return;
  store_->add({makeUUID(), row.title, row.peerName, row.localPath.value_or(""), "", nowSeconds(), kind});
}

void TransferHistory::text(const std::string& peerName, const std::string& text, const char* kind) const {
  if (!store_) return;
  auto kept = shortened(text, textLimit);
  store_->add({makeUUID(), kept, peerName, "", kept, nowSeconds(), kind});
}

}  // namespace tessora
