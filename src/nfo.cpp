#include "nfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <velta_base/fd.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "matching/regex.hpp"
#include "subs/sidecars.hpp"
#include "text.hpp"

namespace velta {

namespace {

namespace fs = std::filesystem;

// XML declarations, processing instructions and comments.
const Regex& xml_noise_re() {
    static const Regex re(R"(<\?[\s\S]*?\?>|<!--[\s\S]*?-->)");
    return re;
}

const Regex& xml_root_re() {
    static const Regex re(R"(<([A-Za-z][\w-]*))");
    return re;
}

// Tried in this order; group 1 is the id.
const std::array<Regex, 2>& in_nfo_res() {
    static const std::array<Regex, 2> res{
        Regex(
            R"re((?i)<uniqueid\b[^>]*\btype\s*=\s*["']tmdb["'][^>]*>\s*(\d{1,9})\s*</uniqueid>)re"),
        Regex(R"re((?i)<tmdbid>\s*(\d{1,9})\s*</tmdbid>)re"),
    };
    return res;
}

// \d also matches non-ASCII digits; those do not parse and count as no match.
std::optional<uint64_t> parse_id(std::string_view digits) {
    uint64_t v = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, v);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return v;
}

// Up to `limit` bytes of a regular file; nothing when it cannot be read.
std::optional<std::string> read_prefix(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK: should the file have been swapped for a FIFO, opening must not hang.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

NfoText parse_nfo(std::string_view text) {
    const std::string clean = xml_noise_re().replace_all(text, "");
    NfoText out;
    if (auto m = xml_root_re().search(clean)) {
        const std::string root = to_lower(m->str(1));
        if (root == "episodedetails")
            return {};  // one episode's file: its ids are not the series'
        if (root == "movie")
            out.kind = WorkKind::movie;
        else if (root == "tvshow")
            out.kind = WorkKind::tv;
    }
    for (const Regex& re : in_nfo_res()) {
        if (auto m = re.search(clean)) {
            if (auto id = parse_id(m->str(1))) {
                out.id = id;
                return out;
            }
        }
    }
    return out;
}

NfoCache::NfoCache() = default;

const std::optional<NfoCache::Signed>& NfoCache::signature_of(const DirInfo& dir,
                                                              const fs::path& candidate) {
    std::string key = dir.canonical_root.native();
    key.push_back('\0');
    key += candidate.native();
    auto [it, inserted] = signatures_.try_emplace(std::move(key));
    if (!inserted)
        return it->second;
    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    if (ec || dir.canonical_root.empty() || !subs::path_inside(real, dir.canonical_root))
        return it->second;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return it->second;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The signature goes into stored JSON: the path text must be valid UTF-8.
    std::string text = lenient_utf8(real.native()) + ":" + std::to_string(size) + ":" +
                       std::to_string(mtime_ms(st.st_mtim));
    it->second = Signed{std::move(real), size, std::move(text)};
    return it->second;
}

const std::optional<NfoCache::Content>& NfoCache::content_of(const Signed& file) {
    auto [it, inserted] = contents_.try_emplace(file.path.native());
    if (!inserted)
        return it->second;
    // One byte more than allowed tells a file that grew since it was signed.
    auto text = read_prefix(file.path, kMaxNfoBytes + 1);
    if (!text)
        return it->second;
    Content c;
    if (text->size() > kMaxNfoBytes)
        c.too_large = true;
    else
        c.nfo = parse_nfo(*text);
    it->second = c;
    return it->second;
}

NfoLookup NfoCache::resolve(const DirInfo& dir, std::string_view rel, const FileReading& reading,
                            const StoredNfo* stored) {
    return resolve(dir, rel, reading, [stored]() -> std::optional<StoredNfo> {
        return stored ? std::optional<StoredNfo>(*stored) : std::nullopt;
    });
}

NfoLookup NfoCache::resolve(const DirInfo& dir, std::string_view rel, const FileReading& reading,
                            const std::function<std::optional<StoredNfo>()>& stored_of) {
    std::vector<fs::path> candidates;
    if (reading.looks_tv) {
        if (auto it = dir.names.find("tvshow.nfo"); it != dir.names.end())
            candidates.push_back(dir.real / it->second);
        else
            // The folder's path is real (links resolved), so its lexical parent
            // is its "..": the seasons of one series share one lookup.
            candidates.push_back(dir.real.parent_path() / "tvshow.nfo");
    } else {
        const std::string_view name = rel.substr(rel.rfind('/') + 1);
        const auto dot = name.rfind('.');
        const std::string_view stem =
            dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
        const std::string own = to_lower(stem) + ".nfo";
        if (auto it = dir.names.find(own); it != dir.names.end())
            candidates.push_back(dir.real / it->second);
        if (own != "movie.nfo") {
            if (auto it = dir.names.find("movie.nfo"); it != dir.names.end())
                candidates.push_back(dir.real / it->second);
        }
    }

    // Map values keep their addresses while the maps grow.
    std::vector<const Signed*> signed_files;
    std::string joined;
    for (const auto& c : candidates) {
        const auto& s = signature_of(dir, c);
        if (!s)
            continue;
        if (!joined.empty())
            joined.push_back('|');
        joined += s->text;
        signed_files.push_back(&*s);
    }

    if (!joined.empty()) {
        auto stored = stored_of();
        if (stored && stored->read_version == kNfoReadVersion && stored->signature == joined)
            return {stored->id.has_value(), stored->id.value_or(0), stored->kind, joined};
    }

    bool too_large = false;
    for (const Signed* s : signed_files) {
        if (s->size > kMaxNfoBytes) {
            too_large = true;
            continue;
        }
        const auto& content = content_of(*s);
        if (!content)
            continue;
        if (content->too_large) {
            too_large = true;
            continue;
        }
        if (content->nfo.id)
            return {true, *content->nfo.id, content->nfo.kind, joined};
    }
    // Without a signature the next scan looks again once the file is small enough.
    if (too_large)
        return {false, 0, std::nullopt, std::nullopt};
    return {false, 0, std::nullopt, joined};
}

int64_t mtime_ms(const fs::file_time_type& t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::floor<std::chrono::milliseconds>(sys).time_since_epoch().count();
}

int64_t mtime_ms(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<int64_t>(t.tv_nsec) / 1'000'000;
}

}  // namespace velta
