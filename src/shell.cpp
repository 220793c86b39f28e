#include "shell.hpp"

#include "healthcheck.hpp"
#include "lan.hpp"
#include "launch_agent.hpp"
#include "lib.hpp"

#include <velta_base/utf8.hpp>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace velta::shell {

namespace {

// Starts `program` with `args` and does not wait for it: the shell exits
// right after. The child gets no descriptor above 2 and default signals.
void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    posix_spawn_file_actions_addinherit_np(&actions, 0);
    posix_spawn_file_actions_addinherit_np(&actions, 1);
    posix_spawn_file_actions_addinherit_np(&actions, 2);
#else
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, flags);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

// Handed to the menu-bar loop's callbacks as their opaque pointer.
struct Context {
    EmbeddedServer* server = nullptr;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> agent;
    std::function<std::optional<std::string>()> executable;
    QuitTiming timing;
    std::atomic<bool> quit_started{false};
};

void quit(Context& ctx) {
    if (ctx.quit_started.exchange(true))
        return;
    EmbeddedServer* server = ctx.server;
    bool ended = stop_and_wait([server] { server->request_stop(); },
                               [server] { return server->finished(); }, ctx.timing);
    if (ended)
        server->stop();  // joins the finished thread
    else
        server->abandon();
}

int toggle_callback(void* ctx) {
    auto& c = *static_cast<Context*>(ctx);
    std::optional<std::string> exe = c.executable ? c.executable() : std::nullopt;
    return toggle_launch_agent(c.agent, exe, c.data_dir) ? 1 : 0;
}

void quit_callback(void* ctx) {
    quit(*static_cast<Context*>(ctx));
}

}  // namespace

std::string panel_address(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string share_address(std::string_view public_url, uint16_t port,
                          const std::optional<std::string>& lan) {
    while (!public_url.empty() && public_url.back() == '/')
        public_url.remove_suffix(1);
    if (!public_url.empty())
        return std::string(public_url);
    if (lan)
        return *lan;
    return panel_address(port);
}

bool another_copy_answers(uint16_t port) {
    if (port == 0)
        return false;
    return health_answers("127.0.0.1", port, "127.0.0.1:" + std::to_string(port),
                          std::chrono::milliseconds(300));
}

Result<std::string> without_nul(std::string_view what, std::string text) {
    size_t at = text.find('\0');
    if (at != std::string::npos)
        return fail("invalid " + std::string(what) +
                    ": nul byte found in provided data at position: " + std::to_string(at));
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

bool stop_and_wait(const std::function<void()>& stop, const std::function<bool()>& finished,
                   QuitTiming timing) {
    stop();
    auto until = std::chrono::steady_clock::now() + timing.limit;
    while (!finished()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(timing.step);
    }
    return true;
}

Hooks platform_hooks() {
    Hooks hooks;
    hooks.open_url = [](const std::string& url) { spawn_detached("/usr/bin/open", {url}); };
#if defined(__APPLE__)
    hooks.tray = [](const TrayArgs& a) {
        return velta_macos_tray_run(a.panel_url.c_str(), a.share_url.c_str(), a.data_dir.c_str(),
                                    a.open_on_start, a.autostart, a.on_toggle, a.on_quit, a.ctx);
    };
#endif
    if (const char* home = std::getenv("HOME"))
        hooks.home = home;
    hooks.executable = own_executable_path;
    return hooks;
}

Result<void> run(const Config& config, Hooks hooks) {
    if (another_copy_answers(config.port)) {
        if (hooks.open_url)
            hooks.open_url(panel_address(config.port));
        return {};
    }
    if (!hooks.tray)
        return fail("this platform has no menu bar: start with --headless");

    std::unique_ptr<EmbeddedServer> server;
    try {
        auto started = EmbeddedServer::start(config);
        if (!started)
            return fail(started.error());
        server = std::move(*started);
    } catch (const std::exception& e) {
        return fail(std::string("runtime init failed: ") + e.what());
    }
    const StartedServer info{
        .share_url = share_address(config.public_url, server->port(), lan_address(server->port())),
        .port = server->port(),
        .open_on_start = server->first_run(),
    };

    Context ctx;
    ctx.server = server.get();
    ctx.data_dir = config.data_dir;
    ctx.agent = launch_agent_path(hooks.home);
    ctx.executable = hooks.executable;
    ctx.timing = hooks.quit;

    auto panel = without_nul("panel url", panel_address(info.port));
    auto share = without_nul("share url", info.share_url);
    auto data = without_nul("data dir", lenient_utf8(config.data_dir.string()));
    for (const auto* text : {&panel, &share, &data}) {
        if (!*text) {
            quit(ctx);
            return fail(text->error());
        }
    }
    const TrayArgs args{
        .panel_url = *panel,
        .share_url = *share,
        .data_dir = *data,
        .open_on_start = info.open_on_start,
        .autostart = launch_agent_present(ctx.agent),
        .on_toggle = toggle_callback,
        .on_quit = quit_callback,
        .ctx = &ctx,
    };
    int code = hooks.tray(args);
    quit(ctx);
    if (code != 0)
        return fail("tray exited with code " + std::to_string(code));
    return {};
}

}  // namespace velta::shell
