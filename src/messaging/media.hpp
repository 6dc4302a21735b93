#pragma once
// Attachments: uploads in dataDir/media (kept 7 days), library files in
// dataDir/library, how NapCat reaches a file, the CQ code that embeds it, and
// the parts of a broadcast composed from a text and an attachment.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "messaging/bc_part.hpp"

namespace vt::messaging {

namespace fs = std::filesystem;

// A remote NapCat gets the file inline, so its size is bounded (30 MiB).
inline constexpr std::uint64_t kRemoteMediaLimit = 31'457'280;

// True for a ".mp4" or ".webm" reference; anything else is a picture.
bool isVideoRef(std::string_view ref);

// Stores an upload under a fresh name and returns that name (a plain reference).
Result<std::string> saveMedia(const fs::path& dataDir, std::string_view contentType, std::string_view bytes);

// The file a reference names; only a reference of the valid form becomes a path.
Result<fs::path> mediaPath(const fs::path& dataDir, std::string_view ref);

// Whether the account's NapCat (its WebSocket address) runs on this machine.
bool napcatLocal(std::string_view accountURL);

// How NapCat reads the file: its absolute path (or file:/// address with asURL)
// when local, "base64://…" of its bytes when remote.
Result<std::string> mediaSource(const fs::path& dataDir, bool local, std::string_view ref, bool asURL);

// The CQ code that embeds the picture or video in a message.
Result<std::string> mediaCQ(const fs::path& dataDir, bool local, std::string_view ref);

// The display name of a group-file upload: the cleaned title (or a dated
// default) with the reference's extension.
std::string fileName(std::string_view ref, std::string_view title);

// The parts of a broadcast from a text and an optional attachment.
Result<bcParts> broadcastParts(const fs::path& dataDir, bool local, std::string_view text, std::string_view ref,
                               bool asFile, std::string_view title);

// Removes uploads older than 7 days; other files and folders stay.
void cleanMedia(const fs::path& dataDir);

// Cleans at start and then every 6 hours until cancelled; the cleaning runs on
// the blocking pool.
boost::asio::awaitable<void> runMediaCleaner(fs::path dataDir, boost::asio::any_io_executor blocking);

}  // namespace vt::messaging
