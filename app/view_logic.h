// What the main window computes rather than draws: the device rows' preview
// text, the conversation's item list, clickable addresses in a text, the
// avatar colours and initials, the address line and the window's first
// frame. Toolkit-free, so it is tested without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_state.h"

namespace tessora {

// An opaque sRGB colour, components in 0…1.
struct Rgb {
  double r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
  // "#rrggbb", each component rounded to the nearest of 0…255.
  std::string hex() const;
};

namespace palette {
inline constexpr Rgb paper{0.97, 0.95, 0.92};
inline constexpr Rgb sidebar{0.93, 0.90, 0.85};
inline constexpr Rgb ink{0.12, 0.10, 0.08};
inline constexpr Rgb muted{0.42, 0.38, 0.34};
inline constexpr Rgb celadon{0.22, 0.47, 0.40};
inline constexpr Rgb celadonSoft{0.82, 0.90, 0.86};
inline constexpr Rgb cinnabar{0.75, 0.32, 0.18};
inline constexpr Rgb card{1.00, 0.99, 0.97};
inline constexpr Rgb line{0.82, 0.77, 0.70};
inline constexpr Rgb bubbleOut{0.22, 0.47, 0.40};
inline constexpr Rgb bubbleIn{1.00, 1.00, 1.00};
inline constexpr Rgb chatBg{0.96, 0.94, 0.90};
}  // namespace palette

// The avatar colour of a device: a djb2 hash of the id's bytes (wrapping in
// 64 bits) picks one of six; the same id gives the same colour everywhere.
size_t peerColorIndex(std::string_view id);
Rgb peerColor(std::string_view id);

// The avatar's letter: the first character of the name after spaces and tabs
// at both ends (with the marks and joiners that belong to it); empty for an
// empty name.
std::string avatarInitial(std::string_view name);

// A device row's second line: the conversation's last text line, else the
// newest transfer row's title (one of Tessora's own titles in the user's language), else
// the device's address with its port. The phone entry says whether a phone is
// there instead of repeating its arrival line.
std::string previewText(const PeerDevice& peer, const std::vector<ChatLine>& messages,
                        const std::vector<TransferItem>& rows);

// One entry of a conversation: a text line or a transfer row.
struct DisplayItem {
  std::string id;
  std::variant<ChatLine, TransferItem> kind;
  bool isText() const { return kind.index() == 0; }
};

// The conversation with `peer` (its lines and rows by device id), texts and
// files together in the order they were made; equal times keep texts in
// stored order and rows oldest first.
std::vector<DisplayItem> chatItems(const PeerDevice& peer, const std::vector<ChatLine>& messages,
                                   const std::vector<TransferItem>& rows);

// A web address found in a text: the byte range and the address it opens.
struct LinkMatch {
  size_t begin = 0, end = 0;
  std::string url;
  bool operator==(const LinkMatch&) const = default;
};

// Addresses with a scheme (http, https, ftp), "www." names, bare domain names
// under a common top-level domain, and e-mail addresses (as mailto:). Only
// these schemes are ever linked: a peer's text cannot plant other kinds.
std::vector<LinkMatch> findLinks(std::string_view text);

// The text as rich text for a selectable text view: escaped, line breaks
// kept, every address of `findLinks` an underlined link in `linkColor`.
std::string linkedHtml(std::string_view text, const Rgb& linkColor);

// A text as a bubble shows it: the first `limit` characters, then
// "…（共 N 字）" with N the whole text's length in characters; a text within
// the limit unchanged. A huge text would stall the window's layout.
std::string shownText(std::string_view text, size_t limit = 20000);

// A name (of a device or a file) as the window shows it: without the
// direction controls (U+200E, U+200F, U+061C, U+202A…U+202E, U+2066…U+2069)
// that make "photo\u202Egpj.jar" read as "photoraj.jpg".
std::string displayName(std::string_view name);

// Sidebar identity line: the addresses joined by two spaces, then the port;
// "还没有局域网地址" when there is none.
std::string addressLine(const std::vector<std::string>& ips, uint16_t port);

// What to do when two computers do not see each other, naming the address
// (and a port other than the usual one) this computer has; without one, how
// to get one.
std::string networkTip(const std::vector<std::string>& ips, uint16_t port);

// The sidebar's one status line: what keeps other computers from finding
// this one, or nothing when discovery runs as usual.
std::string sidebarNotice(bool listenFailed, uint16_t port, DiscoverMode mode);

// A history row's moment in the local time zone: "12月14日 14:05", with the
// year in front when it is not the year of `now` ("2025年12月14日 14:05").
std::string historyTimeText(double when, double now);

// Paths in the order a file manager lists them: folder by folder, runs of
// digits by their value ("图2.jpg" before "图10.jpg").
bool naturalLess(std::string_view a, std::string_view b);

// A frame in screen coordinates, y growing downwards.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// The main window's first frame: the visible screen area less 40 points,
// within 640…860 × 480…560, centred where the window was, and moved back
// onto the screen when that puts its top-left corner off it. No screen
// counts as a 1280 × 800 one.
Frame fitMainWindow(const std::optional<Frame>& visible, const Frame& current);

}  // namespace tessora
