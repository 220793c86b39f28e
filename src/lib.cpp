#include "lib.hpp"

#include "event.hpp"
#include "hls/manager.hpp"
#include "log.hpp"
#include "probe_queue.hpp"
#include "queues.hpp"
#include "routes/mod.hpp"
#include "tmdb/shelf.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace velta {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A header value may hold visible ASCII, spaces and tabs only.
bool is_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

struct Started {
    uint16_t port = 0;
    std::shared_ptr<const AppState> state;
    bool first_run = false;  // the store holds no owner password yet
};

// Periods longer than this are treated as this (about 19 years): the timer's clock must not
// overflow.
constexpr uint64_t kMaxMinutes = 10'000'000;

// A task whose end can be awaited.
class Joinable {
  public:
    void finish() { done_.set(); }
    // Returns when the task has ended, or soon after `abort` starts closing.
    Task<void> join(const ChangeSignal* abort = nullptr) {
        using namespace std::chrono_literals;
        if (!abort) {
            co_await done_.wait();
            co_return;
        }
        while (!done_.is_set() && !abort->closing())
            co_await done_.wait_for(250ms);
    }

  private:
    Event done_;
};

std::shared_ptr<Joinable> spawn_joinable(asio::io_context& io, Task<void> task) {
    auto j = std::make_shared<Joinable>();
    asio::co_spawn(io, std::move(task), [j](std::exception_ptr) { j->finish(); });
    return j;
}

// Runs one rescan (or joins the running one) and logs its outcome.
Task<void> logged_rescan(std::shared_ptr<Rescanner> rescanner, std::string label) {
    log_scan_outcome(label, co_await rescanner->rescan());
}

using Report = std::function<void(Result<Started>)>;
using StopWait = std::function<Task<void>()>;

// What handlers still in flight may use after the server start has returned:
// it lives until the io_context, and every suspended handler with it, is gone.
struct Served {
    std::shared_ptr<const AppState> state;
    std::unique_ptr<http::Router> router;
};

// The server start, serving and shutdown. `report` is called once: with the
// started server, or with the start error. Returns the exit status.
Task<int> serve(Config config, http::ServerOptions options, Report report, StopWait wait_stop,
                Served& served) {
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto start_failed = [&](std::string text) {
        report(fail(std::move(text)));
        return 1;
    };

    auto server = std::make_unique<http::HttpServer>(io, options);
    auto port = server->listen(config.host, config.port);
    if (!port)
        co_return start_failed(port.error().message);

    auto store = Store::open(config.data_dir);
    if (!store)
        co_return start_failed(store.error().message);

    auto work = WorkPool::start(RuntimeSizes::for_this_process().work_threads);
    if (!work)
        co_return start_failed(work.error().message);
    std::shared_ptr<WorkPool> work_pool = std::move(*work);

    auto roots = MediaRoots::open(*store, config.media_dirs);
    if (!roots)
        co_return start_failed(roots.error().message);
    auto index = FileIndex::open(*store, work_pool);
    if (!index)
        co_return start_failed(index.error().message);

    Owner owner(*store);
    auto owner_notes =
        co_await apply_owner_settings(owner, config.owner_password, config.reset_password);
    if (!owner_notes)
        co_return start_failed(owner_notes.error().message);
    for (const auto& line : *owner_notes)
        log_info(line);
    auto password_set = co_await owner.password_set();
    const bool first_run = password_set && !*password_set;

    // The identification round starts with the shelf: a later failure of the
    // start ends it before returning.
    auto shelf = tmdb::Shelf::create(io.get_executor(), *store, *index, config.tmdb_url);
    if (!shelf)
        co_return start_failed(shelf.error().message);
    auto shelf_failed = [&](std::string text) -> Task<int> {
        co_await (*shelf)->stop();
        co_return start_failed(std::move(text));
    };
    auto startup_key = co_await (*shelf)->apply_startup(config.tmdb_key);
    if (!startup_key)
        co_return co_await shelf_failed(startup_key.error().message);
    if (*startup_key != tmdb::StartupOutcome::unchanged) {
        const bool seeded = *startup_key == tmdb::StartupOutcome::seeded;
        log_info(std::string("TMDB key ") + (seeded ? "seeded" : "replaced") +
                 " from HOME_SERVER_TMDB_KEY");
    }

    auto subtitles = subs::Subtitles::open(*store, config.data_dir, config.data_dir, config.ffmpeg);
    if (!subtitles)
        co_return co_await shelf_failed(subtitles.error().message);
    std::string csp = "default-src 'self'; connect-src 'self' " + config.velta_origin +
                      "; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                      "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
    if (!is_header_value(csp))
        co_return co_await shelf_failed("invalid csp: failed to parse header value");

    FilesSnapshot snapshot = [index = *index] { return index->files(); };
    auto subs_queue =
        subs::SubsQueue::start(io.get_executor(), *subtitles, *store, std::move(snapshot));

    auto stream_guard = [subs_queue] { return subs_queue->stream_guard(); };
    auto hls_manager = hls::HomeHlsManager::start(io.get_executor(),
                                                  asio::use_service<BlockingPool>(io).executor(),
                                                  config.ffmpeg, std::move(stream_guard));

    auto state = std::make_shared<AppState>(AppState{
        .config = config,
        .store = *store,
        .work = work_pool,
        .roots = *roots,
        .index = *index,
        .files = std::make_shared<FileAccess>(**index),
        .probes = std::make_shared<ProbeService>(*store),
        .rescanner = std::make_shared<Rescanner>(*store, work_pool, *roots, *index),
        .shelf = *shelf,
        .subtitles = *subtitles,
        .subs_queue = subs_queue,
        .hls = hls_manager,
        .devices = Devices(*store),
        .device_limiter = std::make_shared<DeviceLimiter>(),
        .owner = owner,
        .owner_guard = std::make_shared<OwnerAccessGuard>(),
        .requests = std::make_shared<ChangeSignal>(),
        .csp = std::move(csp),
        .started_at = std::max<std::time_t>(0, std::time(nullptr)),
        .port = *port,
    });
    std::shared_ptr<const AppState> shared_state = state;

    Queues queues = wire_queues(io.get_executor(), *state);

    served.state = shared_state;
    served.router = routes::build_router(shared_state);
    const http::Router& router = *served.router;

    // Serving.
    auto shutdown = std::make_shared<ChangeSignal>();
    asio::co_spawn(io, server->run(router), [](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log_error(std::string("server error: ") + ex.what());
            }
        }
    });
    log_info(version_line() + " listening on " + config.host + ":" + std::to_string(*port));
    asio::co_spawn(io, logged_rescan(state->rescanner, "start"), asio::detached);
    std::shared_ptr<Joinable> periodic;
    if (config.rescan_minutes != 0) {
        auto period = std::chrono::minutes(std::min<uint64_t>(config.rescan_minutes, kMaxMinutes));
        // A timer rescan stops being waited for at shutdown; the scan itself is
        // awaited later with every other running scan.
        auto job = [&io, rescanner = state->rescanner, shutdown]() -> Task<void> {
            auto scan = spawn_joinable(io, logged_rescan(rescanner, "timer"));
            co_await scan->join(shutdown.get());
        };
        periodic = spawn_joinable(io, run_periodically(shutdown, period, std::move(job)));
    }
    report(Started{*port, shared_state, first_run});

    co_await wait_stop();

    // Shutdown, in order.
    shutdown->bump_closing();
    server->shutdown();
    // A running scan ends at its next file while requests drain.
    state->rescanner->stop_scans();
    state->rescanner->progress().signal()->bump_closing();
    state->requests->bump_closing();
    if (periodic)
        co_await periodic->join();
    co_await server->drain(kDrainLimit);
    // Every HLS session ends and its ffmpeg is killed.
    co_await state->hls->shutdown();
    co_await state->shelf->stop();
    co_await queues.probe->stop();
    // Nothing stays paused, and a running extraction pass is killed and
    // leaves nothing behind.
    co_await state->subs_queue->stop();
    if (!co_await state->rescanner->settle(kDrainLimit))
        log_error("shutdown: the scan did not stop within the drain limit");
    // The scans have settled: the work pool finishes what is queued and its
    // threads are joined, off the scheduler's threads.
    auto stop_work = [&work_pool] { work_pool->stop(); };
    co_await run_blocking(std::move(stop_work));
    co_return 0;
}

}  // namespace

Task<void> run_periodically(std::shared_ptr<ChangeSignal> shutdown,
                            std::chrono::milliseconds period, std::function<Task<void>()> job) {
    while (!shutdown->closing()) {
        std::string seen = shutdown->token();
        co_await shutdown->wait(seen, period);
        if (shutdown->closing())
            break;
        if (shutdown->token() != seen)
            continue;  // woken by something other than the end
        co_await job();
    }
}

int run_server(const Config& config) {
    Served served;  // outlives the runtime and every task on it
    Runtime runtime;
    auto& io = runtime.io();
    int status = 1;
    // Installed before anything is served, so a stop request is never lost.
    asio::signal_set signals(io, SIGINT);
    boost::system::error_code ec;
    signals.add(SIGTERM, ec);  // without it, SIGINT alone
    auto wait_signals = [&signals]() -> Task<void> {
        co_await signals.async_wait(tuple_awaitable);
    };
    auto report = [](Result<Started> started) {
        if (!started)
            log_error(started.error().message);
    };
    asio::co_spawn(io, serve(config, {}, report, wait_signals, served),
                   [&](std::exception_ptr e, int s) {
                       status = s;
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               log_error(std::string("server error: ") + ex.what());
                           }
                           status = 1;
                       }
                       io.stop();
                   });
    runtime.run();
    return status;
}

struct EmbeddedServer::Control {
    Served served;  // outlives the runtime and every task on it
    Runtime runtime;
    // Set by stop(); a stop that comes before the server waits for it still counts.
    Event stop_requested;
};

Result<std::unique_ptr<EmbeddedServer>> EmbeddedServer::start(const Config& config,
                                                              http::ServerOptions options) {
    auto server = std::unique_ptr<EmbeddedServer>(new EmbeddedServer());
    auto control = std::make_shared<Control>();
    server->control_ = control;
    // The first report wins; a start that ends without one (an exception)
    // still answers the waiting caller.
    auto started = std::make_shared<std::promise<Result<Started>>>();
    auto started_future = started->get_future();
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto report = [started, reported](Result<Started> r) {
        if (!reported->exchange(true))
            started->set_value(std::move(r));
    };
    auto exit_status = std::make_shared<std::promise<int>>();
    Control* raw = control.get();  // the runtime's tasks end before Control does
    auto wait_stop = [raw]() -> Task<void> { co_await raw->stop_requested.wait(); };
    asio::co_spawn(raw->runtime.io(), serve(config, options, report, wait_stop, raw->served),
                   [raw, exit_status, report](std::exception_ptr e, int s) {
                       report(fail("server thread exited unexpectedly"));
                       exit_status->set_value(e ? 1 : s);
                       raw->runtime.stop();
                   });
    auto status_future = exit_status->get_future();
    server->thread_ = std::thread([control] { control->runtime.run(); });
    auto result = started_future.get();
    if (!result) {
        server->thread_.join();
        server->control_.reset();
        return fail(result.error());
    }
    server->port_ = result->port;
    server->state_ = result->state;
    server->first_run_ = result->first_run;
    server->exit_status_ = std::move(status_future);
    return server;
}

void EmbeddedServer::request_stop() {
    if (control_)
        control_->stop_requested.set();
}

bool EmbeddedServer::finished() const {
    return !control_ || stopped_ ||
           exit_status_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void EmbeddedServer::abandon() {
    if (stopped_.exchange(true))
        return;
    // The thread keeps its own reference to the runtime's state.
    if (thread_.joinable())
        thread_.detach();
}

int EmbeddedServer::stop() {
    if (!control_ || stopped_.exchange(true))
        return status_;
    control_->stop_requested.set();
    status_ = exit_status_.get();
    if (thread_.joinable())
        thread_.join();
    return status_;
}

EmbeddedServer::~EmbeddedServer() {
    stop();
}

}  // namespace velta
