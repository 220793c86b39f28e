/*
 * Answers which titles the library holds, which signed links play a given work, and whether it
 * plays at all. Resolve and progress share one path: the query is parsed into a work,
 * candidates_of matches it against the indexed files, and the answer is built from the candidates
 * that remain. A page or work that cannot be parsed is answered with 400 before the shelf, the
 * index or the probes are touched. Failures further down go to internal_error together with the
 * request.
 */
#include "routes/library.hpp"

#include "clock.hpp"
#include "resolve.hpp"
#include "routes/answers.hpp"
#include "routes/work_query.hpp"
#include "tmdb/identities.hpp"
#include "tmdb/shelf.hpp"

#include <source_protocol/error_code.hpp>
#include <source_protocol/wire.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;

http::Response bad_field(const BadField& bad) {
    return http::Response::json(400, source_protocol::ErrorBody::bad_field(bad.field).to_json());
}

// The length is explicit, so zero bytes in the key are kept. The view borrows the key, which must
// outlive it.
std::string_view secret_of(const Store::SigningKey& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The candidates of the request's work; `probe_missing` as for playable.
Task<Result<std::vector<Candidate>>> candidates_of(const AppState& state, WorkQuery work,
                                                   std::optional<DecoderProfile> profile,
                                                   bool probe_missing) {
    // Everything but the state is taken by value, so the coroutine owns it while it is suspended.
    auto files = state.index->files();
    ProbeSource probes = probe_source(state.probes, state.config.ffprobe);
    co_return co_await playable(std::move(files), std::move(work), std::move(profile),
                                probe_missing, std::move(probes));
}

}  // namespace

Task<http::Response> handle_library(const AppState& state, http::Request& req) {
    const QueryMap query = parse_query_map(req.query);
    auto page = parse_page(query);
    if (!page)
        co_return bad_field(page.error());
    // Checked after the page, so a bad limit or offset answers 400 even without a shelf.
    if (!state.shelf)
        co_return error_response(ErrorCode::NoShelf);
    auto titles = co_await state.shelf->titles(page->limit, page->offset);
    if (!titles)
        co_return internal_error(req, titles.error().message);
    source_protocol::LibraryResponse answer;
    answer.items.reserve(titles->size());
    for (const tmdb::Title& t : *titles) {
        // The time the shelf keeps, Unix ms, written as its decimal text.
        answer.items.push_back(source_protocol::LibraryItem{std::string(tmdb::kind_text(t.kind)),
                                                            t.tmdb_id, std::to_string(t.added_at)});
    }
    co_return http::Response::json(200, answer.to_json());
}

Task<http::Response> handle_resolve(const AppState& state, http::Request& req) {
    const QueryMap query = parse_query_map(req.query);
    auto work = parse_work(query);
    if (!work)
        co_return bad_field(work.error());
    const std::optional<DecoderProfile> profile = parse_decoder(query);
    const std::string_view intent = one(query, "intent").value_or("");
    // Only "probe" turns off the probing of files that have no probe yet; another intent, or none,
    // leaves it on.
    const bool probing_only = intent == "probe";
    const std::string ui_lang = parse_ui_lang(query);

    auto found = co_await candidates_of(state, std::move(*work), profile, !probing_only);
    if (!found)
        co_return internal_error(req, found.error().message);
    // One signer for sources and subtitles, so the links of one answer are all made for the same
    // moment.
    const LinkSigner links{base_of(req.headers, state.config.public_url),
                           secret_of(state.store.signing_key()), now_ms()};
    std::vector<source_protocol::SourceItem> sources =
        build_resolved_sources(links, *found, profile, ui_lang);
    if (sources.empty())
        co_return http::Response::json(404, R"({"available":false})");

    if (intent == "open" || intent == "play") {
        // The ids keep the order of `sources`, so the best source comes first in the list given to
        // the queue.
        std::vector<std::string> ids;
        for (const auto& s : sources)
            ids.push_back(s.id);
        state.subs_queue->front(ids);
    }

    std::vector<source_protocol::SubtitleItem> subtitles;
    if (!probing_only) {
        // This is a reference into `sources`, which may therefore be moved into the answer only
        // after this block. The search relies on each source id coming from a candidate in
        // `found`.
        const std::string& best_id = sources.front().id;
        const auto best = std::find_if(found->begin(), found->end(),
                                       [&](const Candidate& c) { return c.file.id == best_id; });
        auto listed = co_await state.subtitles->list(best->file, best->probe.subtitles, ui_lang);
        if (!listed)
            co_return internal_error(req, listed.error().message);
        subtitles = subtitle_items(links, *listed);
    }

    source_protocol::ResolveResponse answer;
    answer.available = true;
    answer.title = parse_title(query, "title");
    answer.sources = std::move(sources);
    answer.subtitles = std::move(subtitles);
    co_return http::Response::json(200, answer.to_json());
}

Task<http::Response> handle_progress(const AppState& state, http::Request& req) {
    const QueryMap query = parse_query_map(req.query);
    auto work = parse_work(query);
    if (!work)
        co_return bad_field(work.error());
    // Files without a probe are probed here, as resolve does for every intent but "probe", so both
    // judge a work by the same candidates.
    auto found = co_await candidates_of(state, std::move(*work), parse_decoder(query), true);
    if (!found)
        co_return internal_error(req, found.error().message);
    source_protocol::ProgressResponse answer;
    answer.playable = !found->empty();
    answer.token = answer.playable ? "playable" : "none";
    co_return http::Response::json(200, answer.to_json());
}

}  // namespace velta::routes
