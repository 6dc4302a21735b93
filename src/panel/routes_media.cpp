// Attachments: the upload of a screenshot or recording, streamed to disk, and
// the download of an upload or library file.
#include <boost/asio/any_io_executor.hpp>

#include "core/blocking.hpp"
#include "messaging/media.hpp"
#include "panel/api.hpp"
#include "panel/conn.hpp"
#include "panel/file_reply.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

namespace asio = boost::asio;
using json::OJson;

namespace {

constexpr std::uint64_t kUploadLimit = 104'857'600;  // 100 MiB
constexpr std::string_view kUploadTooLarge = "文件超过 100MB，请缩短录屏时间";
// What the upload gathers before one write to the disk.
constexpr std::size_t kWriteBatch = 1 << 20;

using uploadRef = std::shared_ptr<messaging::mediaUpload>;

// Writes what was gathered and empties the batch, off the I/O threads.
asio::awaitable<Result<void>> writeBatch(asio::any_io_executor pool, uploadRef upload,
                                         std::shared_ptr<std::string> batch) {
  auto job = [upload, batch] {
    auto r = messaging::writeUpload(*upload, *batch);
    batch->clear();
    return r;
  };
  co_return co_await offload(pool, std::move(job));
}

}  // namespace

Awaitable uploadMedia(Ctx& ctx) {
  // The type is checked before any byte is taken; the temporary file goes
  // with the upload on every way out but the last.
  auto begun = messaging::beginUpload(ctx.program.dataDir, ctx.header(http::field::content_type));
  if (!begun) {
    respondErr(ctx, 400, begun.error().msg);
    co_return;
  }
  const uploadRef upload = std::move(*begun);
  const auto pool = ctx.program.blocking;
  auto batch = std::make_shared<std::string>();
  batch->reserve(kWriteBatch);
  std::optional<Error> writeFailed;
  const BodySink store = [&](std::string_view piece) -> asio::awaitable<Result<void>> {
    batch->append(piece);
    if (batch->size() < kWriteBatch) co_return Result<void>{};
    auto written = co_await writeBatch(pool, upload, batch);
    if (!written) writeFailed = written.error();
    co_return written;
  };
  if (ctx.conn) {
    auto taken = co_await ctx.conn->readBodyTo(kUploadLimit, store);
    if (!taken) {
      if (writeFailed) respondErr(ctx, 400, writeFailed->msg);
      else respondErr(ctx, 413, kUploadTooLarge);
      co_return;
    }
  }
  if (!batch->empty()) {
    auto written = co_await writeBatch(pool, upload, batch);
    if (!written) {
      respondErr(ctx, 400, written.error().msg);
      co_return;
    }
  }
  auto finish = [upload] { return messaging::finishUpload(*upload); };
  auto name = co_await offload(pool, std::move(finish));
  if (!name) {
    respondErr(ctx, 400, name.error().msg);
    co_return;
  }
  OJson out = OJson::object();
  out["id"] = *name;
  out["size"] = upload->size;
  respond(ctx, 200, out);
}

Awaitable downloadFile(Ctx& ctx) {
  const std::string ref = ctx.queryValue("ref").value_or("");
  auto path = messaging::mediaPath(ctx.program.dataDir, ref);
  if (!path) {
    respondErr(ctx, 404, path.error().msg);
    co_return;
  }
  // The panel shows these in image and video elements: the browser may keep them a day.
  co_await sendFile(ctx, *path, messaging::mediaContentType(path->filename().string()), "private, max-age=86400");
}

}  // namespace vt::panel
