/*
 * Serves the owner's page: it edits media roots, starts rescans, and reports folders, devices,
 * pairing requests and the server address. add_local_routes binds each handler to the shared state
 * behind the given guards. Changes to the roots go through state.roots and then trigger_rescan,
 * which runs the scan detached. Scan progress and pairing requests are long polls: parse_wait_seen
 * reads the token last seen and the hold, the handler waits on a change signal and then reads the
 * current state. Approving and revoking bump the request signal, so waiting pages wake up.
 */
#include "routes/local.hpp"

#include "clock.hpp"
#include "json_body.hpp"
#include "lan.hpp"
#include "not_playing.hpp"
#include "routes/answers.hpp"
#include "routes/handlers.hpp"
#include "routes/query_map.hpp"

#include <source_protocol/error_code.hpp>
#include <source_protocol/otp.hpp>

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace velta::routes {
namespace {

using nlohmann::ordered_json;
using source_protocol::ErrorCode;

// Objects are written compactly; text that is not UTF-8 is replaced, never thrown on.
http::Response json_answer(const ordered_json& j) {
    // ordered_json keeps keys in insertion order, so the order in which a handler assigns its
    // fields is their order in the answer.
    return http::Response::json(200,
                                j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// An absent value becomes null and its key stays in the object. Both branches name ordered_json
// because ?: needs one common type.
ordered_json nullable(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json nullable(const std::optional<int64_t>& number) {
    return number ? ordered_json(*number) : ordered_json(nullptr);
}

// A positive, finite decimal number of seconds ("+" allowed in front).
std::optional<double> positive_seconds(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double value = 0;
    const char* end = text.data() + text.size();
    // from_chars also accepts exponents, "inf" and "nan"; isfinite drops the last two. It takes no
    // leading "+", hence the strip above, and the test of `stop` refuses trailing text such as
    // "5s".
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || stop != end || !std::isfinite(value) || value <= 0)
        return std::nullopt;
    return value;
}

// Runs one rescan and logs its outcome as the start and timer rescans do.
Task<void> owner_rescan(std::shared_ptr<Rescanner> rescanner) {
    // The rescanner is held by value because this task is spawned detached and may outlive the
    // request that started it.
    log_scan_outcome("owner", co_await rescanner->rescan());
}

// The `path` of a RootBody; a body without one is refused.
std::string root_path_field(JsonBody& body) {
    // The "" does not reach a handler: a missing path leaves a refusal in `body`, which
    // read_fields checks after this returns and answers with.
    return body.required_string("path").value_or("");
}

bool is_outside_loopback_v4(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) != 127;
}

// Handlers. Each gets the shared state and the request; store failures are
// logged with the route's path and answer 500.

Task<http::Response> handle_roots(const AppState& state, http::Request&) {
    auto roots = co_await state.roots->list();
    ordered_json list = ordered_json::array();
    for (const auto& root : roots)
        list.push_back(to_json(root));
    ordered_json answer;
    answer["roots"] = std::move(list);
    co_return json_answer(answer);
}

Task<http::Response> handle_add_root(const AppState& state, http::Request& req) {
    auto path = read_json(req, root_path_field);
    if (path.refused())
        co_return path.take_refusal();
    auto added = co_await state.roots->add(std::move(*path));
    if (!added)
        co_return root_error_response(added.error(), req);
    // The rescan's reload also forgets the resolved roots of file access.
    const bool started = co_await trigger_rescan(state.rescanner);
    ordered_json answer;
    answer["root"] = to_json(*added);
    // False when a scan was already running; the root is stored all the same.
    answer["started"] = started;
    co_return json_answer(answer);
}

Task<http::Response> handle_remove_root(const AppState& state, http::Request& req) {
    auto path = read_json(req, root_path_field);
    if (path.refused())
        co_return path.take_refusal();
    auto removed = co_await state.roots->remove(std::move(*path));
    if (!removed)
        co_return root_error_response(removed.error(), req);
    // Nothing was removed, so no rescan is started.
    if (!*removed)
        co_return error_response(ErrorCode::NotFound);
    const bool started = co_await trigger_rescan(state.rescanner);
    ordered_json answer;
    answer["removed"] = true;
    answer["started"] = started;
    co_return json_answer(answer);
}

Task<http::Response> handle_rescan(const AppState& state, http::Request&) {
    const bool started = co_await trigger_rescan(state.rescanner);
    ordered_json answer;
    answer["started"] = started;
    co_return json_answer(answer);
}

Task<http::Response> handle_scan(const AppState& state, http::Request& req) {
    const WaitSeen params = parse_wait_seen(req.query);
    ScanProgress& progress = state.rescanner->progress();
    // Returns once the token differs from `seen` or the hold runs out. The state is read only
    // afterwards, so the answer shows the change that ended the wait.
    co_await progress.signal()->wait(params.seen, params.hold);
    const ScanState scan = progress.state();
    ordered_json answer;  // the ScanState record, in its declared order
    answer["running"] = scan.running;
    answer["found"] = scan.found;
    answer["token"] = scan.token;
    co_return json_answer(answer);
}

Task<http::Response> handle_folders(const AppState& state, http::Request& req) {
    // The qualified name is needed: inside its own initializer a plain `folders` would mean the
    // variable being declared.
    auto folders = co_await velta::folders(*state.index, *state.roots);
    if (!folders)
        co_return internal_error(req, folders.error().message);
    ordered_json list = ordered_json::array();
    // to_json gives text; parsing it embeds the folder as an object instead of a quoted string.
    for (const auto& folder : *folders)
        list.push_back(ordered_json::parse(folder.to_json()));
    ordered_json answer;
    answer["folders"] = std::move(list);
    if (auto at = state.rescanner->progress().last_scan_at())
        answer["lastScanAt"] = *at;
    co_return json_answer(answer);
}

Task<http::Response> handle_not_playing(const AppState& state, http::Request& req) {
    auto report = co_await not_playing_report(state.store, *state.work);
    if (!report)
        co_return internal_error(req, report.error().message);
    co_return json_answer(report->to_json_value());
}

Task<http::Response> handle_requests(const AppState& state, http::Request& req) {
    const WaitSeen params = parse_wait_seen(req.query);
    // The token is taken before the list is read. A change that lands between the two leaves the
    // page with the older token, so its next poll answers at once instead of missing the change.
    const std::string token = co_await state.requests->wait(params.seen, params.hold);
    auto pending = co_await state.devices.pending(50, now_ms());
    if (!pending)
        co_return internal_error(req, pending.error().message);
    ordered_json list = ordered_json::array();
    for (const auto& r : *pending) {
        ordered_json item;  // the PendingRequest record, in its declared order
        item["userCode"] = r.user_code;
        item["label"] = nullable(r.label);
        item["createdAt"] = r.created_at;
        list.push_back(std::move(item));
    }
    ordered_json answer;
    answer["requests"] = std::move(list);
    answer["token"] = token;
    co_return json_answer(answer);
}

Task<http::Response> handle_approve(const AppState& state, http::Request& req) {
    std::string code = source_protocol::normalize_user_code(req.param("user_code"));
    auto approved = co_await state.devices.approve(std::move(code), now_ms());
    if (!approved)
        co_return internal_error(req, approved.error().message);
    if (!*approved)
        co_return error_response(ErrorCode::NotFound);
    // Wakes the long polls of handle_requests. It comes after the checks, so a failed or unmatched
    // approval wakes no one.
    state.requests->bump();
    ordered_json answer;
    answer["approved"] = true;
    co_return json_answer(answer);
}

Task<http::Response> handle_devices(const AppState& state, http::Request& req) {
    auto devices = co_await state.devices.list();
    if (!devices)
        co_return internal_error(req, devices.error().message);
    ordered_json list = ordered_json::array();
    for (const auto& d : *devices) {
        ordered_json item;  // the ListedDevice record, in its declared order
        item["id"] = d.id;
        item["label"] = nullable(d.label);
        item["createdAt"] = d.created_at;
        item["lastSeen"] = nullable(d.last_seen);
        list.push_back(std::move(item));
    }
    ordered_json answer;
    answer["devices"] = std::move(list);
    co_return json_answer(answer);
}

Task<http::Response> handle_revoke(const AppState& state, http::Request& req) {
    auto revoked = co_await state.devices.revoke(std::string(req.param("id")));
    if (!revoked)
        co_return internal_error(req, revoked.error().message);
    if (!*revoked)
        co_return error_response(ErrorCode::NotFound);
    // The same signal as for approvals, so a poll held on the requests ends on a revocation too.
    state.requests->bump();
    ordered_json answer;
    answer["revoked"] = true;
    co_return json_answer(answer);
}

Task<http::Response> handle_address(const AppState& state, http::Request& req) {
    std::optional<std::string> lan;
    // owner_address ignores the LAN address when a public URL is set, so the lookup is skipped
    // then. It goes through run_blocking and captures the port by value, so the job needs no
    // access to the state.
    if (state.config.public_url.empty()) {
        const uint16_t port = state.port;
        auto find = [port] { return lan_address(port); };
        lan = co_await run_blocking(std::move(find));
    }
    ordered_json answer;
    answer["address"] = owner_address(state.config.public_url, lan, req.headers);
    answer["velta"] = state.config.velta_url;
    co_return json_answer(answer);
}

}  // namespace

WaitSeen parse_wait_seen(std::string_view query) {
    WaitSeen out;
    const QueryMap fields = parse_query_map(query);
    // Static, so that the lambda can return a reference to it when the key is absent.
    static const std::vector<std::string> kNone;
    auto values = [&fields](std::string_view key) -> const std::vector<std::string>& {
        auto it = fields.find(key);
        return it == fields.end() ? kNone : it->second;
    };
    for (const auto& text : values("wait")) {
        if (auto seconds = positive_seconds(text)) {
            // Capped while still a double, so a huge value cannot overflow the cast. 2.5 gives
            // 2500 ms; 60 gives 60000 and is cut to 25000; "wait=x&wait=2.5" skips the first and
            // takes 2500.
            const double capped_ms =
                std::min(*seconds * 1000.0, static_cast<double>(kMaxHold.count()));
            out.hold = std::chrono::milliseconds(static_cast<int64_t>(capped_ms));
            break;
        }
    }
    if (auto seen = one(fields, "seen"))
        out.seen = std::string(*seen);
    return out;
}

http::Response root_error_response(const RootError& error, const http::Request& req) {
    // Problems with the path or the root have a code of their own. `database` leaves the switch
    // for the logged 500, as would a value outside the enumerators.
    switch (error.kind) {
        case RootErrorKind::invalid_path:
            return error_response(ErrorCode::InvalidPath);
        case RootErrorKind::not_found:
            return error_response(ErrorCode::NotFound);
        case RootErrorKind::not_directory:
            return error_response(ErrorCode::NotDirectory);
        case RootErrorKind::not_readable:
            return error_response(ErrorCode::NotReadable);
        case RootErrorKind::already_exists:
            return error_response(ErrorCode::AlreadyExists);
        case RootErrorKind::static_root:
            return error_response(ErrorCode::StaticRoot);
        case RootErrorKind::database:
            break;
    }
    return internal_error(req, error.message);
}

Task<bool> trigger_rescan(std::shared_ptr<Rescanner> rescanner) {
    ScanProgress& progress = rescanner->progress();
    if (progress.state().running)
        co_return false;
    auto signal = progress.signal();
    // Read before the scan is spawned: if it were read later, a start that had already bumped the
    // signal would go unnoticed and the wait below could run its full second.
    const std::string before = signal->token();
    auto ex = co_await asio::this_coro::executor;
    // The pointer moves into the detached task, so `rescanner` must not be used below this line.
    // Nobody awaits the scan's end here; the caller can answer while it goes on.
    asio::co_spawn(ex, owner_rescan(std::move(rescanner)), asio::detached);
    // The scan's start bumps the progress signal; once it has, the scan counts
    // as running for the next caller.
    co_await signal->wait(before, std::chrono::seconds(1));
    co_return true;
}

std::string owner_address(std::string_view public_url, const std::optional<std::string>& lan,
                          const http::Headers& headers) {
    if (!public_url.empty())
        return base_of(headers, public_url);
    if (lan)
        return *lan;
    auto host_header = header_text(headers, "host");
    if (!host_header)
        return "";
    const std::string host = strip_port(*host_header);
    if (is_outside_loopback_v4(host) || host.ends_with(".local"))
        return base_of(headers, public_url);
    return "";
}

void add_local_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& local) {
    // Each bind takes its own copy of the shared pointer, so each handler keeps the state alive.
    // `local` has to be passed for each route; one added without it would run without these
    // guards.
    router.add("GET", "/api/local/requests", bind(state, handle_requests), local);
    router.add("POST", "/api/local/requests/{user_code}/approve", bind(state, handle_approve),
               local);
    router.add("POST", "/api/local/rescan", bind(state, handle_rescan), local);
    router.add("GET", "/api/local/address", bind(state, handle_address), local);
    router.add("GET", "/api/local/folders", bind(state, handle_folders), local);
    router.add("GET", "/api/local/roots", bind(state, handle_roots), local, kRootBodyLimit);
    router.add("POST", "/api/local/roots", bind(state, handle_add_root), local, kRootBodyLimit);
    router.add("DELETE", "/api/local/roots", bind(state, handle_remove_root), local,
               kRootBodyLimit);
    router.add("GET", "/api/local/scan", bind(state, handle_scan), local);
    router.add("GET", "/api/local/not-playing", bind(state, handle_not_playing), local);
    router.add("GET", "/api/local/devices", bind(state, handle_devices), local);
    router.add("DELETE", "/api/local/devices/{id}", bind(state, handle_revoke), local);
}

}  // namespace velta::routes
