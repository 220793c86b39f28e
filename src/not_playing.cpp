#include "not_playing.hpp"

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime.hpp"
#include "store.hpp"
#include "text.hpp"

namespace velta {

namespace {

// root, rel, current probe text, and whether the file failed to read too often.
using Row = std::tuple<std::string, std::string, std::optional<std::string>, std::int64_t>;

// Keyset pages over the UNIQUE (root, rel) index of files; probes and failure
// counts are found by their primary keys and count only while size and mtime
// still agree.
constexpr std::string_view kFirstPage =
    "SELECT f.root, f.rel, p.info, pf.id IS NOT NULL FROM files f"
    " LEFT JOIN probes p ON p.id = f.id AND p.size = f.size AND p.mtime = f.mtime"
    " LEFT JOIN probe_failures pf ON pf.id = f.id AND pf.size = f.size"
    " AND pf.mtime = f.mtime AND pf.count >= ?2"
    " WHERE (p.id IS NOT NULL OR pf.id IS NOT NULL)"
    " ORDER BY f.root, f.rel LIMIT ?1";
constexpr std::string_view kNextPage =
    "SELECT f.root, f.rel, p.info, pf.id IS NOT NULL FROM files f"
    " LEFT JOIN probes p ON p.id = f.id AND p.size = f.size AND p.mtime = f.mtime"
    " LEFT JOIN probe_failures pf ON pf.id = f.id AND pf.size = f.size"
    " AND pf.mtime = f.mtime AND pf.count >= ?2"
    " WHERE (p.id IS NOT NULL OR pf.id IS NOT NULL) AND (f.root, f.rel) > (?3, ?4)"
    " ORDER BY f.root, f.rel LIMIT ?1";

// Reasons per row, empty for a file that plays or whose probe text does not
// read. A file that failed to read kUnreadableAfter times in a row is
// unreadable whatever an older probe said. Parsing the stored JSON is the
// bulk of the report's work, so a page is spread over a few threads.
std::vector<std::vector<WhyNot>> judge(const std::vector<Row>& rows, WorkPool& work) {
    std::vector<std::vector<WhyNot>> reasons(rows.size());
    work.parallel_for(rows.size(), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto& [root, rel, info, failing] = rows[i];
            if (failing != 0)
                reasons[i] = {WhyNot{"unreadable", std::nullopt}};
            else if (const auto probe = info ? read_stored_probe(*info) : std::nullopt)
                reasons[i] = why_not_playing(*probe, DecoderProfile::typical_tv());
        }
    });
    return reasons;
}

void add_page(const std::vector<Row>& rows, std::vector<std::vector<WhyNot>>& reasons,
              NotPlaying& report) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (reasons[i].empty())
            continue;
        ++report.total;
        if (report.files.size() < kNotPlayingListed) {
            FileNames names = names_of(std::get<1>(rows[i]));
            report.files.push_back(
                {std::move(names.name), std::move(names.folder), std::move(reasons[i])});
        }
    }
}

}  // namespace

nlohmann::ordered_json NotPlayingFile::to_json_value() const {
    nlohmann::ordered_json j;
    j["name"] = lenient_utf8(name);
    if (folder)
        j["folder"] = lenient_utf8(*folder);
    j["reasons"] = nlohmann::ordered_json::array();
    for (const WhyNot& reason : reasons)
        j["reasons"].push_back(reason.to_json_value());
    return j;
}

nlohmann::ordered_json NotPlaying::to_json_value() const {
    nlohmann::ordered_json j;
    j["files"] = nlohmann::ordered_json::array();
    for (const NotPlayingFile& file : files)
        j["files"].push_back(file.to_json_value());
    j["total"] = total;
    return j;
}

std::string NotPlaying::to_json() const {
    return to_json_value().dump();
}

Task<Result<NotPlaying>> not_playing_report(const Store& store, WorkPool& work) {
    NotPlaying report;
    std::optional<std::pair<std::string, std::string>> last;
    const auto page_size = static_cast<std::int64_t>(kNotPlayingPage);
    for (;;) {
        auto read_page = [&](Db& db) -> Result<std::vector<Row>> {
            if (!last)
                return db.query_all<Row>(kFirstPage, page_size, kUnreadableAfter);
            return db.query_all<Row>(kNextPage, page_size, kUnreadableAfter, last->first,
                                     last->second);
        };
        auto rows = co_await store.run_blocking(read_page);
        if (!rows)
            co_return fail(rows.error().context("read the files that do not play"));
        // Judged off the connection's lock, on the blocking pool.
        auto judge_page = [&] { return judge(*rows, work); };
        auto reasons = co_await run_blocking(judge_page);
        add_page(*rows, reasons, report);
        if (rows->size() < kNotPlayingPage)
            break;
        last.emplace(std::get<0>(rows->back()), std::get<1>(rows->back()));
    }
    co_return report;
}

}  // namespace velta
