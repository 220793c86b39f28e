/*
 * Serves sidecar subtitles as cached WebVTT and looks up the WebVTT files that extraction passes
 * left. vtt() sends requests for one sidecar through converting_ to convert_now, which goes from
 * the stored row to the file on disk to the cache entry, and converts only when there is neither a
 * result nor a failure marker. Entry names depend on the sidecar's size and modification time, so
 * a changed file misses its old entry. After open(), the database reads and file checks go through
 * run_blocking and the coroutine waits for them, which is why those jobs may capture locals by
 * reference.
 */
#include "subs/subtitles.hpp"

#include "log.hpp"
#include "runtime.hpp"
#include "scan.hpp"
#include "subs/cache_tidy.hpp"
#include "subs/convert.hpp"
#include "subs/decode.hpp"

#include <velta_base/hex.hpp>

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <system_error>
#include <tuple>
#include <unordered_set>

namespace velta::subs {
namespace {

namespace fs = std::filesystem;

// sidecar_of_row reads the columns by position, so this list, the one in kSidecarRows and
// SidecarRow must keep the same order.
constexpr std::string_view kSidecarRow =
    "SELECT n, rel, kind, lang, forced, sdh FROM sidecars WHERE file_id = ?1 AND n = ?2";
constexpr std::string_view kSidecarRows =
    "SELECT n, rel, kind, lang, forced, sdh FROM sidecars WHERE file_id = ?1 ORDER BY n";
constexpr std::string_view kSidecarKeys = "SELECT file_id, n FROM sidecars";

using SidecarRow =
    std::tuple<int64_t, std::string, std::string, std::optional<std::string>, int64_t, int64_t>;

std::optional<Sidecar> sidecar_of_row(SidecarRow row) {
    auto kind = parse_sidecar_kind(std::get<2>(row));
    if (!kind)
        return std::nullopt;
    Sidecar out;
    out.n = std::get<0>(row);
    out.rel = std::move(std::get<1>(row));
    out.kind = *kind;
    out.lang = std::move(std::get<3>(row));
    out.forced = std::get<4>(row) != 0;
    out.sdh = std::get<5>(row) != 0;
    return out;
}

// The sidecar file as it is now: `found` when it is a regular file inside
// the root, its bytes when asked for and it is not too large.
struct ReadSidecar {
    bool found = false;
    // Not set when no read was asked for or possible; an empty file gives an empty string instead.
    std::optional<std::string> bytes;
    uint64_t size = 0;
    int64_t mtime = 0;
    bool too_large = false;
};

ReadSidecar read_sidecar(const fs::path& root, const fs::path& path, bool read_bytes) {
    ReadSidecar out;
    std::error_code path_ec, root_ec;
    // Links and dot-dot parts are resolved on both sides before the comparison, so a link inside
    // the root that leads elsewhere is judged by its target, and a root that is itself a link
    // still matches.
    const fs::path real = fs::canonical(path, path_ec);
    const fs::path real_root = fs::canonical(root, root_ec);
    if (path_ec || root_ec || !path_inside(real, real_root))
        return out;
    auto opened = open_regular(real);
    if (!opened)
        return out;
    out.found = true;
    out.size = opened->size;
    out.mtime = opened->mtime;
    // A file of exactly 33554432 bytes is still read; one byte more is not.
    out.too_large = out.size > kMaxSidecarBytes;
    if (!read_bytes || out.too_large)
        return out;
    std::string bytes(out.size, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(opened->fd->get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Cuts off the zero bytes of a file that became shorter after its size was taken.
    bytes.resize(got);
    out.bytes = std::move(bytes);
    return out;
}

// The cache name of one state of a sidecar: file id, "-", n, "-", a stamp of
// its path, size and modification time (hex: no further "-").
std::string entry_name(const MediaFile& file, int64_t n, const std::string& rel, uint64_t size,
                       int64_t mtime) {
    // The separator keeps the numbers apart: without it size 12 with time 345 and size 123 with
    // time 45 would both read 12345.
    const Sha256 digest = sha256_joined(rel, std::to_string(size) + "\x1f" + std::to_string(mtime));
    // Eight digest bytes make 16 hex digits, so file id abc and n 2 give abc-2- and those digits.
    return file.id + "-" + std::to_string(n) + "-" +
           hex_encode(std::span<const unsigned char>(digest.data(), 8));
}

// Writes `text` to `target` through a temporary file in the same folder. The
// temporary name keeps the target's leading file id and number, so the cache
// tidying leaves it alone while its sidecar is stored.
bool write_then_rename(const fs::path& target, std::string_view text) {
    // Renaming within one folder replaces the target in one step, so a reader finds the old state
    // or the whole new file, not a half-written one.
    const fs::path tmp = target.parent_path() /
                         (target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Buffered data may fail only when it is flushed, so the check comes after.
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec)
        fs::remove(tmp, ec);
    return !ec;
}

}  // namespace

Subtitles::Subtitles(Store store, fs::path side, fs::path emb, fs::path ffmpeg)
    : store_(std::move(store)),
      side_(std::move(side)),
      emb_(std::move(emb)),
      ffmpeg_(std::move(ffmpeg)) {}

Result<std::shared_ptr<Subtitles>> Subtitles::open(Store store, const fs::path& cache_base,
                                                   const fs::path& data_dir, fs::path ffmpeg) {
    const fs::path side = cache_base / "subs" / "side";
    const fs::path emb = data_dir / "subs" / "emb";
    for (const auto& dir : {side, emb}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return fail("create " + dir.string() + ": " + ec.message());
    }
    // Done before the object exists, when no pass or conversion of its own can be using these
    // folders.
    clear_unfinished_passes(emb);
    clear_unfinished_conversions(side);
    return std::make_shared<Subtitles>(std::move(store), side, emb, std::move(ffmpeg));
}

Task<Result<std::optional<fs::path>>> Subtitles::vtt(const MediaFile& file, int64_t n) {
    // The job owns the object and a copy of `file`, so it does not lean on the references of the
    // caller that started it.
    Conversions::Job job = [self = shared_from_this(), file, n] {
        return self->convert_now(file, n);
    };
    co_return co_await converting_.run(file.id + "-" + std::to_string(n), std::move(job),
                                       "subtitle conversion aborted");
}

Task<Result<std::vector<Sidecar>>> Subtitles::sidecars(const MediaFile& file) {
    auto query = [&](Db& db) { return db.query_all<SidecarRow>(kSidecarRows, file.id); };
    auto rows = co_await store_.run_blocking(query);
    if (!rows)
        co_return fail(rows.error());
    std::vector<Sidecar> out;
    for (SidecarRow& row : *rows)
        if (auto sidecar = sidecar_of_row(std::move(row)))
            out.push_back(std::move(*sidecar));
    co_return out;
}

Task<std::set<uint32_t>> Subtitles::extracted(const MediaFile& file) {
    const fs::path dir = emb_ / pass_name(file);
    auto look = [&dir] {
        std::set<uint32_t> out;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        // A folder that does not exist sets ec at once and gives an empty set: nothing extracted
        // yet.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.ends_with(".vtt"))
                continue;
            const std::string_view digits(name.data(), name.size() - 4);
            uint32_t index = 0;
            const auto [end, err] =
                std::from_chars(digits.data(), digits.data() + digits.size(), index);
            std::error_code type_ec;
            // The whole stem must be a number that fits: 12.vtt gives 12, while 3a.vtt, .vtt and
            // 4294967296.vtt are passed over.
            if (err == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
                it->is_regular_file(type_ec))
                out.insert(index);
        }
        return out;
    };
    co_return co_await run_blocking(look);
}

Task<std::optional<fs::path>> Subtitles::embedded_vtt(const MediaFile& file, uint32_t index) {
    fs::path path = emb_ / pass_name(file) / (std::to_string(index) + ".vtt");
    auto look = [&path] {
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    };
    if (!co_await run_blocking(look))
        co_return std::nullopt;
    co_return path;
}

Task<Result<std::vector<ListedSubtitle>>> Subtitles::list(
    const MediaFile& file, const std::vector<SubtitleStream>& streams,
    std::string_view interface_language) {
    const std::string language(interface_language);
    auto stored = co_await sidecars(file);
    if (!stored)
        co_return fail(stored.error());
    const std::set<uint32_t> done = co_await extracted(file);
    co_return subtitles_for(file.id, *stored, streams, done, language);
}

Task<PassResult> Subtitles::start_task(const PassTask& task, PassControl& control,
                                       std::chrono::milliseconds limit) {
    co_return co_await run_pass(ffmpeg_, emb_, task, control, limit);
}

Task<void> Subtitles::tidy(std::shared_ptr<const std::vector<MediaFile>> files) {
    using Key = std::tuple<std::string, int64_t>;
    auto read_keys = [](Db& db) { return db.query_all<Key>(kSidecarKeys); };
    auto keys = co_await store_.run_blocking(read_keys);
    auto sweep = [&] {
        // Without the stored keys every entry would look orphaned: the sidecar
        // cache is left as it is until a read succeeds.
        if (keys) {
            // The same id and number form that entry_name starts with, which is what ties an entry
            // to its stored row.
            std::unordered_set<std::string> set;
            set.reserve(keys->size());
            for (const auto& [id, n] : *keys)
                set.insert(id + "-" + std::to_string(n));
            tidy_sidecar_cache(side_, set);
        }
        // Built from the files as they are now, so the pass folder of an earlier size or
        // modification time has no name in this set.
        std::unordered_set<std::string> passes;
        passes.reserve(files->size());
        for (const MediaFile& f : *files)
            passes.insert(pass_name(f));
        tidy_extracted(emb_, passes);
    };
    co_await run_blocking(sweep);
}

// An error comes back only for a failed query or a cache file that could not be written; other
// obstacles give an empty result.
Task<Result<std::optional<fs::path>>> Subtitles::convert_now(MediaFile file, int64_t n) {
    auto query = [&](Db& db) { return db.query_one<SidecarRow>(kSidecarRow, file.id, n); };
    auto row = co_await store_.run_blocking(query);
    if (!row)
        co_return fail(row.error());
    if (!*row)
        co_return std::optional<fs::path>();
    const auto stored = sidecar_of_row(std::move(**row));
    if (!stored)
        co_return std::optional<fs::path>();
    const std::string& rel = stored->rel;
    const SidecarKind kind = stored->kind;

    const fs::path root = file.root.get();
    MediaFile sidecar_file;  // the sidecar's path joined as a video's is
    sidecar_file.root = file.root;
    sidecar_file.rel = rel;
    const fs::path path = abs_path(sidecar_file);
    // Only the file's state is needed to name the entry, so a cached result is served without
    // reading the sidecar.
    auto look = [&root, &path] { return read_sidecar(root, path, false); };
    ReadSidecar sidecar = co_await run_blocking(look);
    if (!sidecar.found)
        co_return std::optional<fs::path>();  // gone or not ours: nothing to serve

    const std::string name = entry_name(file, n, rel, sidecar.size, sidecar.mtime);
    const fs::path done = side_ / (name + ".vtt");
    const fs::path failed = side_ / (name + ".failed");
    // 1: converted, -1: marked as failed for this very state, 0: neither.
    auto cached = [&done, &failed]() -> int {
        std::error_code ec;
        if (fs::is_regular_file(done, ec))
            return 1;
        if (fs::exists(failed, ec))
            return -1;
        return 0;
    };
    const int state = co_await run_blocking(cached);
    if (state == 1)
        co_return std::optional<fs::path>(done);
    if (state == -1)
        co_return std::optional<fs::path>();

    // Starts as the error for an oversized file; the conversion below replaces it, otherwise it
    // leads to the failure marker.
    Result<std::string> vtt =
        fail(std::string("larger than ") + std::to_string(kMaxSidecarBytes) + " bytes");
    if (!sidecar.too_large) {
        auto read = [&root, &path] { return read_sidecar(root, path, true); };
        ReadSidecar now = co_await run_blocking(read);
        // The entry name was made from the first look, so bytes of another state must not be kept
        // under it. No marker is written, and the next request starts over.
        if (!now.bytes || now.size != sidecar.size || now.mtime != sidecar.mtime)
            co_return std::optional<fs::path>();  // changed or gone meanwhile: ask again
        vtt = co_await convert_to_vtt(ffmpeg_, decode_to_utf8(*now.bytes), kind);
    }
    if (!vtt) {
        log_error("subtitle " + path.string() + " not converted: " + vtt.error().message);
        // Only the marker's existence counts, so it is empty. If it cannot be written, the next
        // request converts again.
        auto mark = [&failed] { return write_then_rename(failed, ""); };
        co_await run_blocking(mark);
        co_return std::optional<fs::path>();
    }
    auto keep = [&done, &vtt] { return write_then_rename(done, *vtt); };
    // A failed write leaves no marker, so the next request converts again.
    if (!co_await run_blocking(keep))
        co_return fail("write " + done.string() + ": could not write the converted subtitle");
    co_return std::optional<fs::path>(done);
}

}  // namespace velta::subs
