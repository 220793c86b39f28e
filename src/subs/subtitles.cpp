#include "subs/subtitles.hpp"

#include "log.hpp"
#include "runtime.hpp"
#include "scan.hpp"
#include "subs/convert.hpp"
#include "subs/decode.hpp"
#include "subs/sidecars.hpp"

#include <velta_base/fd.hpp>
#include <velta_base/hex.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <tuple>

namespace velta::subs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSidecarRow =
    "SELECT n, rel, kind, lang, forced, sdh FROM sidecars WHERE file_id = ?1 AND n = ?2";

// The sidecar file as it is now: `found` when it is a regular file inside
// the root, its bytes when asked for and it is not too large.
struct ReadSidecar {
    bool found = false;
    std::optional<std::string> bytes;
    uint64_t size = 0;
    int64_t mtime = 0;
    bool too_large = false;
};

ReadSidecar read_sidecar(const fs::path& root, const fs::path& path, bool read_bytes) {
    ReadSidecar out;
    std::error_code path_ec, root_ec;
    const fs::path real = fs::canonical(path, path_ec);
    const fs::path real_root = fs::canonical(root, root_ec);
    if (path_ec || root_ec || !path_inside(real, real_root))
        return out;
    UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return out;
    out.found = true;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    out.too_large = out.size > kMaxSidecarBytes;
    if (!read_bytes || out.too_large)
        return out;
    std::string bytes(out.size, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    out.bytes = std::move(bytes);
    return out;
}

// The cache name of one state of a sidecar: file id, "-", n, "-", a stamp of
// its path, size and modification time (hex: no further "-").
std::string entry_name(const MediaFile& file, int64_t n, const std::string& rel, uint64_t size,
                       int64_t mtime) {
    const Sha256 digest = sha256_joined(rel, std::to_string(size) + "\x1f" + std::to_string(mtime));
    return file.id + "-" + std::to_string(n) + "-" +
           hex_encode(std::span<const unsigned char>(digest.data(), 8));
}

// Writes `text` to `target` through a temporary file in the same folder.
bool write_then_rename(const fs::path& target, std::string_view text) {
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." +
                                                 std::to_string(::getpid()) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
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
    return std::make_shared<Subtitles>(std::move(store), side, emb, std::move(ffmpeg));
}

Task<Result<std::optional<fs::path>>> Subtitles::vtt(const MediaFile& file, int64_t n) {
    Conversions::Job job = [self = shared_from_this(), file, n] {
        return self->convert_now(file, n);
    };
    co_return co_await converting_.run(file.id + "-" + std::to_string(n), std::move(job),
                                       "subtitle conversion aborted");
}

Task<Result<std::optional<fs::path>>> Subtitles::convert_now(MediaFile file, int64_t n) {
    using Row =
        std::tuple<int64_t, std::string, std::string, std::optional<std::string>, int64_t, int64_t>;
    auto query = [&](Db& db) { return db.query_one<Row>(kSidecarRow, file.id, n); };
    auto row = co_await store_.run_blocking(query);
    if (!row)
        co_return fail(row.error());
    if (!*row)
        co_return std::optional<fs::path>();
    const std::string rel = std::get<1>(**row);
    const auto kind = parse_sidecar_kind(std::get<2>(**row));
    if (!kind)
        co_return std::optional<fs::path>();

    const fs::path root = file.root.get();
    MediaFile sidecar_file;  // the sidecar's path joined as a video's is
    sidecar_file.root = file.root;
    sidecar_file.rel = rel;
    const fs::path path = abs_path(sidecar_file);
    auto look = [&root, &path] { return read_sidecar(root, path, false); };
    ReadSidecar sidecar = co_await run_blocking(look);
    if (!sidecar.found)
        co_return std::optional<fs::path>();  // gone or not ours: nothing to serve

    const std::string name = entry_name(file, n, rel, sidecar.size, sidecar.mtime);
    const fs::path done = side_ / (name + ".vtt");
    const fs::path failed = side_ / (name + ".failed");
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

    Result<std::string> vtt =
        fail(std::string("larger than ") + std::to_string(kMaxSidecarBytes) + " bytes");
    if (!sidecar.too_large) {
        auto read = [&root, &path] { return read_sidecar(root, path, true); };
        ReadSidecar now = co_await run_blocking(read);
        if (!now.bytes || now.size != sidecar.size || now.mtime != sidecar.mtime)
            co_return std::optional<fs::path>();  // changed or gone meanwhile: ask again
        vtt = co_await convert_to_vtt(ffmpeg_, decode_to_utf8(*now.bytes), *kind);
    }
    if (!vtt) {
        log_error("subtitle " + path.string() + " not converted: " + vtt.error().message);
        auto mark = [&failed] { return write_then_rename(failed, ""); };
        co_await run_blocking(mark);
        co_return std::optional<fs::path>();
    }
    auto keep = [&done, &vtt] { return write_then_rename(done, *vtt); };
    if (!co_await run_blocking(keep))
        co_return fail("write " + done.string() + ": could not write the converted subtitle");
    co_return std::optional<fs::path>(done);
}

}  // namespace velta::subs
