/*
 * Answers requests for one video as HLS: a master playlist, a media playlist, an init segment and
 * numbered segments, all through handle_hls. Each request passes the same checks in the same order
 * (method, signature, session id, index entry, opening, probe, codec, audio track), and the first
 * failure is the answer. What passes becomes an HlsSource, which the manager shared on the state
 * turns into plans, sessions and bytes. The playlists hand the request's signed query on to the
 * URLs they list, so the follow-up requests can be verified in turn.
 */
#include "routes/hls.hpp"

#include "clock.hpp"
#include "hls/manager.hpp"
#include "log.hpp"
#include "routes/answers.hpp"
#include "routes/query_map.hpp"

#include <platform_media/codecs.hpp>
#include <platform_media/segment_plan.hpp>
#include <source_protocol/error_code.hpp>
#include <source_protocol/wire.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;
namespace pm = platform_media;

constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl; charset=utf-8";

// The URLs in the body carry the suffix with exp and sig; no-cache makes a client revalidate a
// stored copy before it uses it again.
http::Response playlist(std::string body) {
    http::Response res = http::Response::text(200, std::move(body));
    res.headers.set("Content-Type", kPlaylistType);
    res.headers.set("Cache-Control", "no-cache");
    return res;
}

http::Response media(std::string_view type, const pm::SegmentBytes& bytes) {
    http::Response res = http::Response::text(200, *bytes);
    res.headers.set("Content-Type", type);
    res.headers.set("Cache-Control", "public, max-age=300");
    return res;
}

// A refusal of the remux side: its message as plain text. ffmpeg's own words
// may name the file's place on disk, which stays in the log.
http::Response hls_error(const hls::HlsSource& source, const hls::HlsError& e) {
    std::string text = e.message;
    const std::string path = source.path.string();
    if (e.status == 502 || e.status == 503) {
        if (text.find(path) != std::string::npos) {
            log_error("hls " + source.file.id + ": " + text);
            // The search resumes at the replaced spot, so each occurrence goes: "/media/a.mkv:
            // Invalid data" becomes "input: Invalid data". The log line needs the text as it was,
            // so it comes first.
            for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at))
                text.replace(at, path.size(), "input");
        }
    }
    http::Response res = http::Response::text(static_cast<unsigned>(e.status), std::move(text));
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    return res;
}

// A signed 32-bit number, or nothing.
std::optional<std::int64_t> int32_of(std::optional<std::string_view> text) {
    if (!text)
        return std::nullopt;
    // Parsing into 32 bits makes from_chars reject larger numbers: 2147483648 gives nothing.
    // Trailing text ("2x"), a leading "+" and an empty value give nothing either, so the caller
    // treats them like an absent parameter.
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc{} || end != text->data() + text->size())
        return std::nullopt;
    return v;
}

enum class Resource { master, stream, init, segment, unknown };

// `segment` is written only when the result is Resource::segment; for other names it keeps the
// caller's value.
Resource resource_of(std::string_view name, std::uint64_t& segment) {
    if (name == "master.m3u8")
        return Resource::master;
    if (name == "stream.m3u8")
        return Resource::stream;
    if (name == "init.mp4")
        return Resource::init;
    if (auto n = pm::parse_segment_number(name)) {
        segment = *n;
        return Resource::segment;
    }
    return Resource::unknown;
}

}  // namespace

Task<http::Response> handle_hls(const AppState& state, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD")
        co_return error_response(ErrorCode::MethodNotAllowed);
    const std::string id(req.param("id"));
    // The signed subject names the file but not the resource, so one signed query serves playlists
    // and segments alike. The "hls:" prefix keeps it apart from the bare id that a plain file link
    // is checked against.
    if (auto refusal =
            verify_signed_query(state.store.signing_key(), "hls:" + id, req.query, now_ms()))
        co_return std::move(*refusal);
    const QueryMap query = parse_query_map(req.query);
    std::optional<std::string> sid;
    if (auto text = one(query, "sid")) {
        sid = hls::parse_client_sid(*text);
        // A malformed sid is refused, not ignored, because the sid goes into the source and into
        // the listed URLs.
        if (!sid)
            co_return http::Response::json(400,
                                           source_protocol::ErrorBody::bad_field("sid").to_json());
    }
    const auto file = state.index->by_id(id);
    if (!file)
        co_return error_response(ErrorCode::NotFound);
    // The file is streamed only while it lies inside its root.
    auto opened = co_await state.files->open_file(*file);
    if (!opened || !*opened)
        co_return error_response(ErrorCode::NotFound);
    auto probe = co_await state.probes->info(*file, state.config.ffprobe);
    if (!probe)
        co_return error_response(ErrorCode::NotFound);
    if (!probe->video || !pm::is_hls_supported_video_codec(probe->video->codec))
        co_return error_response(ErrorCode::UnsupportedMedia);
    auto audio = hls::select_audio(*probe, int32_of(one(query, "audio")));
    if (!audio)
        co_return error_response(ErrorCode::UnsupportedMedia);

    std::uint64_t segment = 0;
    const Resource resource = resource_of(req.param("resource"), segment);
    if (resource == Resource::unknown)
        co_return http::Response::text(404, "Unknown HLS resource");

    // The probe is moved in here, so the code below reads it as source.probe. The file opened
    // above served only as a check, since the source names the file by its path.
    hls::HlsSource source{*file, std::move(*probe), abs_path(*file), *audio, sid};
    hls::HomeHlsManager& manager = *state.hls;
    const std::string suffix = hls::query_suffix_of(
        one(query, "exp").value_or(""), one(query, "sig").value_or(""), audio->index, sid);

    switch (resource) {
        case Resource::master: {
            pm::MasterAttrs attrs =
                hls::master_attrs_for(file->size, source.probe, audio->index.has_value());
            std::string body = pm::build_master_playlist("stream.m3u8?" + suffix, attrs);
            // warm_up takes the source by move, so the attributes had to be read from it first. It
            // is not awaited, and a HEAD leaves the manager alone.
            if (!req.is_head())
                manager.warm_up(std::move(source));
            co_return playlist(std::move(body));
        }
        case Resource::stream: {
            // The plan alone is enough to render the playlist, so a HEAD asks for no session.
            if (req.is_head()) {
                auto plan = co_await manager.plan_for_head(source);
                if (!plan)
                    co_return hls_error(source, plan.error());
                co_return playlist(pm::render_vod_playlist(**plan, suffix));
            }
            auto session = co_await manager.session_for(source, 0);
            if (!session)
                co_return hls_error(source, session.error());
            co_return playlist(pm::render_vod_playlist(*(*session)->plan(), suffix));
        }
        case Resource::init: {
            auto session = co_await manager.session_for(source, 0);
            if (!session)
                co_return hls_error(source, session.error());
            auto init = co_await manager.init_segment(*session);
            if (!init)
                co_return hls_error(source, init.error());
            co_return media("video/mp4", *init);
        }
        case Resource::segment: {
            // The session is asked for at the wanted segment, while the playlist and the init
            // segment ask at 0. A HEAD takes this path too.
            auto session = co_await manager.session_for(source, segment);
            if (!session)
                co_return hls_error(source, session.error());
            auto bytes = co_await manager.media_segment(*session, segment);
            if (!bytes)
                co_return hls_error(source, bytes.error());
            co_return media("video/iso.segment", *bytes);
        }
        // Already answered before the switch; listed so that the switch names each enumerator.
        case Resource::unknown:
            break;
    }
    co_return http::Response::text(404, "Unknown HLS resource");
}

}  // namespace velta::routes
