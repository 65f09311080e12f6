// Files the program owns are replaced whole: written to a temporary file in
// the same folder, flushed to disk, then renamed over the old one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessora {

// Throws std::system_error; the old file is untouched on failure.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace tessora
