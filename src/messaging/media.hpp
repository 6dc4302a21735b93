#pragma once
// Attachments: uploads in dataDir/media (kept 7 days), library files in
// dataDir/library, how NapCat reaches a file, the CQ code that embeds it, and
// the parts of a broadcast composed from a text and an attachment.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "messaging/bc_part.hpp"
#include "platform/platform.hpp"

namespace vt::messaging {

namespace fs = std::filesystem;

// A remote NapCat gets the file inline, so its size is bounded (30 MiB).
inline constexpr std::uint64_t kRemoteMediaLimit = 31'457'280;

// True for a ".mp4" or ".webm" reference; anything else is a picture.
bool isVideoRef(std::string_view ref);
// The content type of a file by its extension, from the table of the upload
// types; empty for any other extension.
std::string_view mediaContentType(std::string_view fileName);

// An upload on its way into dataDir/media, written piece by piece into a
// temporary file whose name no reference can take; finishUpload gives it its
// upload name. The temporary file goes with the object unless it was finished.
struct mediaUpload {
  fs::path dir;
  std::string ext;
  platform::NewFile file;
  std::uint64_t size = 0;
  bool finished = false;
  mediaUpload() = default;
  mediaUpload(const mediaUpload&) = delete;
  mediaUpload& operator=(const mediaUpload&) = delete;
  ~mediaUpload();
};

// Checks the content type (before any byte is taken) and opens the temporary file.
Result<std::unique_ptr<mediaUpload>> beginUpload(const fs::path& dataDir, std::string_view contentType);
Result<void> writeUpload(mediaUpload& u, std::string_view bytes);
// Refuses an empty upload, flushes the file to the disk and gives it a fresh
// upload name, which it returns (a plain reference).
Result<std::string> finishUpload(mediaUpload& u);

// Removes the temporary files of uploads cut off by an earlier end of the
// program; only at start, when no upload runs.
void removeUploadLeftovers(const fs::path& dataDir);

// A whole upload at once: beginUpload, writeUpload, finishUpload.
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
