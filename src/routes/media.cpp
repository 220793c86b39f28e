/*
 * Sends library files and WebVTT subtitles over signed links. Both handlers go the same way:
 * method, signature over the id, index lookup, opening the file, then a FileBody that carries the
 * descriptor. The signature comes before the lookup, so a request that fails it gets the same
 * refusal whether or not the id exists. File answers also carry validators, honour Range, and take
 * their Content-Type from the probed container, which a cache owned by file_handler remembers
 * across requests.
 */
#include "routes/media.hpp"

#include "clock.hpp"
#include "routes/answers.hpp"
#include "runtime.hpp"
#include "subs/listing.hpp"

#include <source_protocol/error_code.hpp>
#include <source_protocol/range.hpp>
#include <velta_base/ascii.hpp>
#include <velta_base/hex.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;
using source_protocol::RangeResult;

bool is_media_method(const http::Request& req) {
    return req.method == "GET" || req.method == "HEAD";
}

http::Response not_found() {
    return error_response(ErrorCode::NotFound);
}

// "Show.S01/ep.MKV" gives "MKV" and "Show.S01/ep" gives "". The folders are cut off first, or a
// dot in a folder name would count. Case is kept; content_type_for lowers it.
std::string_view extension_of(std::string_view name) {
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    auto dot = name.find_last_of('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// The Range header counts unless an If-Range names neither validator
// (RFC 9110 §13.1.5): a changed file is then sent whole.
bool range_applies(const http::Headers& headers, const FileValidators& validators) {
    auto if_range = headers.get("if-range");
    if (!if_range)
        return true;
    // Compared as text, so a weak tag (W/"...") or another date format does not match, and the
    // whole file is sent.
    auto value = trim_ascii(*if_range);
    return value == validators.etag || value == validators.last_modified;
}

// Probed containers by file id, each valid while the file keeps the size and
// modification time it was probed at. Bounded: emptied when full.
class ProbedContainers {
  public:
    std::optional<Container> find(const MediaFile& file) const {
        // Requests share this cache, so both methods lock. The container is returned by value and
        // stays usable after the lock is released.
        std::lock_guard lock(mutex_);
        auto it = by_id_.find(file.id);
        if (it == by_id_.end() || it->second.size != file.size || it->second.mtime != file.mtime)
            return std::nullopt;
        return it->second.container;
    }
    void keep(const MediaFile& file, Container container) {
        std::lock_guard lock(mutex_);
        // Dropping all entries costs only new lookups of stored probes, since container_of fills
        // the cache again.
        if (by_id_.size() >= kMaxEntries)
            by_id_.clear();
        by_id_[file.id] = Entry{file.size, file.mtime, container};
    }

  private:
    static constexpr size_t kMaxEntries = 10'000;
    struct Entry {
        uint64_t size;
        int64_t mtime;
        Container container;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> by_id_;
};

// The stored probe's container, remembered once found. A file not probed yet
// is looked up again next time; a probe that cannot be read leaves the type
// to the file name.
Task<std::optional<Container>> container_of(const AppState& state, ProbedContainers& known,
                                            const MediaFile& file) {
    // The cache is locked only inside find and keep, not across the co_await. Two requests for one
    // file may both look up the probe; the later keep then overwrites the entry.
    if (auto container = known.find(file))
        co_return container;
    auto probe = co_await state.probes->cached(file);
    if (!probe || !*probe)
        co_return std::nullopt;
    known.keep(file, (*probe)->container);
    co_return (*probe)->container;
}

Task<http::Response> handle_file(const AppState& state, ProbedContainers& known,
                                 http::Request& req) {
    if (!is_media_method(req))
        co_return error_response(ErrorCode::MethodNotAllowed);
    const std::string id(req.param("id"));
    if (auto refusal = verify_signed_query(state.store.signing_key(), id, req.query, now_ms()))
        co_return std::move(*refusal);
    const auto file = state.index->by_id(id);
    if (!file)
        co_return not_found();
    // Every failure to open counts as missing: the player learns nothing of why.
    auto opened = co_await state.files->open_file(*file);
    if (!opened || !*opened)
        co_return not_found();
    OpenedFile& body_file = **opened;
    const std::optional<Container> container = co_await container_of(state, known, *file);

    // Size and time come from the opened file, not from the index, so length, range and validators
    // describe the file that is sent.
    const uint64_t size = body_file.size;
    const FileValidators validators = file_validators(size, body_file.mtime);
    http::Response res;
    res.headers.set("Content-Type", content_type_for(file->rel, container));
    res.headers.set("Accept-Ranges", "bytes");
    res.headers.set("ETag", validators.etag);
    res.headers.set("Last-Modified", validators.last_modified);
    res.headers.set("X-Content-Type-Options", "nosniff");

    RangeResult range = RangeResult::none();
    if (range_applies(req.headers, validators))
        range = source_protocol::parse_range(req.headers.get("range").value_or(""), size);
    uint64_t start = 0;
    uint64_t length = size;
    switch (range.kind) {
        case RangeResult::Kind::Unsatisfiable:
            // Ends before the file is attached: the client gets the current size in Content-Range
            // and can ask again.
            res.status = 416;
            res.headers.set("Content-Range", "bytes */" + std::to_string(size));
            co_return res;
        case RangeResult::Kind::Range:
            res.status = 206;
            start = range.start;
            // `end` is inclusive: 0 to 499 of 1000 gives 500 bytes and "bytes 0-499/1000".
            length = range.end - range.start + 1;
            res.headers.set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                 std::to_string(range.end) + "/" +
                                                 std::to_string(size));
            break;
        case RangeResult::Kind::None:
            res.status = 200;
            break;
    }
    // The body takes over the descriptor, so body_file.fd must not be used after this.
    http::FileBody body{std::move(body_file.fd), start, length, nullptr};
    // Only a body that is sent counts as an open stream.
    if (!req.is_head() && length > 0)
        body.hold = state.subs_queue->stream_guard();
    res.body = std::move(body);
    co_return res;
}

}  // namespace

std::string_view content_type_for(std::string_view name, std::optional<Container> container) {
    // A probed container outranks the name: a Matroska file called x.avi is sent as
    // video/x-matroska. `other` leaves the choice to the extension.
    if (container) {
        switch (*container) {
            case Container::mp4:
            case Container::mov:
                return "video/mp4";
            case Container::mkv:
                return "video/x-matroska";
            case Container::avi:
                return "video/x-msvideo";
            case Container::ts:
                return "video/mp2t";
            case Container::webm:
                return "video/webm";
            case Container::other:
                break;
        }
    }
    const std::string ext = to_lower_ascii(extension_of(name));
    if (ext == "mp4" || ext == "mov" || ext == "m4v")
        return "video/mp4";
    if (ext == "webm")
        return "video/webm";
    if (ext == "mkv")
        return "video/x-matroska";
    if (ext == "ts" || ext == "m2ts" || ext == "mts")
        return "video/mp2t";
    if (ext == "avi")
        return "video/x-msvideo";
    return "application/octet-stream";
}

std::string imf_fixdate(int64_t seconds) {
    // Fixed tables, because strftime's names follow the locale while HTTP dates are in English.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Years outside 0 to 9999 do not fit the four-digit field, so they give the epoch, as does a
    // time gmtime_r cannot convert. tm_year counts from 1900. In range, 784111777 gives "Sun, 06
    // Nov 1994 08:49:37 GMT".
    if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
        return "Thu, 01 Jan 1970 00:00:00 GMT";
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

FileValidators file_validators(uint64_t size, int64_t mtime_ms) {
    FileValidators v;
    // The tag keeps milliseconds while Last-Modified has whole seconds, so two changes within one
    // second can differ in the tag alone. Times before the epoch count as 0 in the tag.
    const uint64_t tag_time = mtime_ms < 0 ? 0 : static_cast<uint64_t>(mtime_ms);
    v.etag = "\"" + hex_number(size) + "-" + hex_number(tag_time) + "\"";
    // Whole seconds, rounded down also before the epoch.
    int64_t secs = mtime_ms / 1000;
    // Division truncates toward zero: -1500 gives -1 with remainder -500, which this lowers to -2.
    // 1500 gives 1, and -2000 gives -2 without a correction.
    if (mtime_ms % 1000 < 0)
        --secs;
    v.last_modified = imf_fixdate(secs);
    return v;
}

http::Handler file_handler(std::shared_ptr<const AppState> state) {
    // One cache per handler, held by pointer because its mutex makes it uncopyable; copies of the
    // handler share it. The tasks hold references to the cache and the state, so both must outlive
    // them.
    auto known = std::make_shared<ProbedContainers>();
    return [state = std::move(state), known = std::move(known)](http::Request& req) {
        return handle_file(*state, *known, req);
    };
}

Task<http::Response> handle_subtitle(const AppState& state, http::Request& req) {
    if (!is_media_method(req))
        co_return error_response(ErrorCode::MethodNotAllowed);
    const std::string id(req.param("id"));
    if (auto refusal = verify_signed_query(state.store.signing_key(), id, req.query, now_ms()))
        co_return std::move(*refusal);
    const auto sub = subs::parse_sub_id(id);
    if (!sub)
        co_return not_found();
    const auto file = state.index->by_id(sub->file_id);
    if (!file)
        co_return not_found();

    std::optional<std::filesystem::path> vtt;
    // A sidecar can fail with an error, which answers 500. The embedded lookup gives only a path
    // or nothing, so its one failing answer is 404.
    if (sub->source == subs::SubSource::sidecar) {
        auto made = co_await state.subtitles->vtt(*file, sub->number);
        if (!made)
            co_return internal_error(req, made.error().message);
        vtt = std::move(*made);
    } else {
        vtt = co_await state.subtitles->embedded_vtt(*file, sub->number);
    }
    if (!vtt)
        co_return not_found();
    // HEAD opens the file too, so that its Content-Length is the one GET sends.
    auto open = [path = std::move(*vtt)] { return open_regular(path); };
    auto opened = co_await run_blocking(std::move(open));
    if (!opened)
        co_return not_found();

    http::Response res;
    res.headers.set("Content-Type", "text/vtt; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.headers.set("Cache-Control", "private, max-age=3600");
    // The whole file from offset 0, since Range is not read here. The null hold means that a
    // subtitle transfer, unlike one in handle_file, takes no stream guard from the extraction
    // queue.
    res.body = http::FileBody{std::move(opened->fd), 0, opened->size, nullptr};
    co_return res;
}

}  // namespace velta::routes
