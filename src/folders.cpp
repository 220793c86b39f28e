/*
 * Counts films and episodes per folder and tells whether each folder can be read. folders() takes
 * a snapshot of the index and the effective roots and passes both to a blocking job, which feeds
 * them to group_folders(). There the folders shared by all files of a root are skipped and the
 * next folder down names the group, so equal names under different roots merge into one. When
 * there are too many groups, the smallest are folded into a single rest row.
 */
#include "folders.hpp"

#include "file_index.hpp"
#include "roots.hpp"
#include "runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace velta {
namespace {

namespace fs = std::filesystem;

// The most rows returned, the rest row included.
constexpr size_t kMaxGroups = 8;

// The paths are a set because many files add the same folder, which then needs only one
// readability check per group.
struct Tally {
    uint64_t films = 0;
    uint64_t episodes = 0;
    std::set<fs::path> paths;
};

struct Group {
    std::optional<std::string> name;
    bool rest = false;
    Tally tally;
};

// "a/b/c.mkv" gives {"a", "b", "c.mkv"}. The result has at least one part, even for an empty text,
// so callers may take size() - 1 as the number of folders.
std::vector<std::string> split_rel(const std::string& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        auto slash = rel.find('/', start);
        parts.push_back(rel.substr(start, slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

void count(Tally& t, bool tv) {
    ++(tv ? t.episodes : t.films);
}

}  // namespace

std::string FolderSummary::to_json() const {
    nlohmann::ordered_json j;
    j["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    if (rest)
        j["rest"] = true;
    j["films"] = films;
    j["episodes"] = episodes;
    j["readable"] = readable;
    // File names may hold bytes that are not UTF-8; these are replaced, where the default handler
    // would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<FolderSummary> group_folders(const std::vector<FolderFile>& files,
                                         const std::vector<fs::path>& roots,
                                         const std::function<bool(const fs::path&)>& readable_dir) {
    // The map yields names in ascending order, so a result that needs no folding is already
    // sorted, with the unnamed group last.
    std::map<std::string, Tally> named;
    Tally unnamed;
    std::vector<fs::path> sorted_roots = roots;
    std::sort(sorted_roots.begin(), sorted_roots.end());
    for (const auto& root : sorted_roots) {
        std::vector<std::pair<std::vector<std::string>, bool>> mine;
        for (const auto& f : files)
            if (f.root == root)
                mine.emplace_back(split_rel(f.rel), f.looks_tv);
        // A root without files still adds its path, so it shows up as an unnamed row with its
        // readability even when all counts are zero.
        if (mine.empty()) {
            unnamed.paths.insert(root);
            continue;
        }
        // Longest run of leading folders shared by every file (never a file name).
        size_t common = mine.front().first.size() - 1;
        // For "tv/A/1.mkv" and "tv/B/2.mkv" `common` starts at 2 and drops to 1 at the second
        // file, so the groups are A and B. A lone "tv/A/1.mkv" keeps 2 and has no folder left to
        // name a group.
        for (const auto& [parts, tv] : mine) {
            size_t folders = parts.size() - 1;
            size_t k = 0;
            while (k < std::min(common, folders) && parts[k] == mine.front().first[k])
                ++k;
            common = k;
        }
        fs::path common_path = root;
        for (size_t k = 0; k < common; ++k)
            common_path /= mine.front().first[k];
        for (const auto& [parts, tv] : mine) {
            // Files lying directly in the common folder have no further folder and count as
            // unnamed.
            if (parts.size() - 1 > common) {
                auto& t = named[parts[common]];
                count(t, tv);
                t.paths.insert(common_path / parts[common]);
            } else {
                count(unnamed, tv);
                unnamed.paths.insert(common_path);
            }
        }
    }

    std::vector<Group> groups;
    for (auto& [name, t] : named)
        groups.push_back({name, false, std::move(t)});
    if (!unnamed.paths.empty())
        groups.push_back({std::nullopt, false, std::move(unnamed)});

    if (groups.size() > kMaxGroups) {
        // Largest first, so that the cut below keeps the big groups; ties put named groups before
        // the unnamed one, then go by name.
        std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
            auto ta = a.tally.films + a.tally.episodes, tb = b.tally.films + b.tally.episodes;
            if (ta != tb)
                return ta > tb;
            if (a.name.has_value() != b.name.has_value())
                return a.name.has_value();
            return a.name < b.name;
        });
        Group rest{std::nullopt, true, {}};
        // With 10 groups the first 7 stay and indexes 7 to 9 are summed, which makes 8 rows. The
        // unnamed group can end up in the rest too.
        for (size_t i = kMaxGroups - 1; i < groups.size(); ++i) {
            rest.tally.films += groups[i].tally.films;
            rest.tally.episodes += groups[i].tally.episodes;
            rest.tally.paths.insert(groups[i].tally.paths.begin(), groups[i].tally.paths.end());
        }
        groups.resize(kMaxGroups - 1);
        // The survivors return to name order, as in the unfolded case, and the rest row goes last.
        std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
            if (a.name.has_value() != b.name.has_value())
                return a.name.has_value();
            return a.name < b.name;
        });
        groups.push_back(std::move(rest));
    }

    std::vector<FolderSummary> out;
    for (const auto& g : groups) {
        FolderSummary s;
        s.name = g.name;
        s.rest = g.rest;
        s.films = g.tally.films;
        s.episodes = g.tally.episodes;
        // One unreadable path marks the whole row as unreadable, also where several roots or
        // folded groups share it.
        s.readable = std::all_of(g.tally.paths.begin(), g.tally.paths.end(), readable_dir);
        out.push_back(std::move(s));
    }
    return out;
}

Task<Result<std::vector<FolderSummary>>> folders(const FileIndex& index, const MediaRoots& roots) {
    auto snapshot = index.files();
    auto effective = roots.effective();
    // Both captures are by value: the job keeps its snapshot alive and does not see a reload that
    // happens meanwhile.
    auto work = [snapshot, effective]() {
        std::vector<FolderFile> list;
        list.reserve(snapshot->size());
        for (const auto& f : *snapshot)
            list.push_back({f.root.get(), f.rel, f.reading.looks_tv});
        return group_folders(list, effective, [](const fs::path& p) { return is_readable_dir(p); });
    };
    co_return co_await run_blocking(std::move(work));
}

}  // namespace velta
