// The desktop shell for tests on any platform: the real shell around a
// stand-in for the menu-bar loop. The stand-in does what the menu bar does
// with the same callbacks: it opens the panel on a first run, switches start
// at login once when VELTA_TEST_TOGGLE is set, and turns SIGINT or SIGTERM
// into the quit that the application's end runs. "Open" appends the address
// to the file VELTA_TEST_OPEN_LOG names.
#include "config.hpp"
#include "shell.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread inherits it and
    // only the stand-in's sigwait takes the two signals.
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGINT);
    sigaddset(&quit_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = velta::parse_cli(args);
    if (auto* exit = std::get_if<velta::CliExit>(&parsed))
        return exit->status;
    auto cfg = velta::load_config(std::get<velta::CliArgs>(parsed), velta::process_env());
    if (!cfg) {
        std::fprintf(stderr, "%s\n", cfg.error().message.c_str());
        return 1;
    }
    if (auto problem = velta::data_folder_problem(cfg->data_dir)) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }

    velta::shell::Hooks hooks = velta::shell::platform_hooks();
    const char* log = std::getenv("VELTA_TEST_OPEN_LOG");
    hooks.open_url = [log](const std::string& url) {
        if (log != nullptr)
            std::ofstream(log, std::ios::app) << url << "\n";
    };
    hooks.tray = [&hooks, quit_signals](const velta::shell::TrayArgs& a) {
        say("tray panel=" + a.panel_url + " share=" + a.share_url + " data=" + a.data_dir +
            " open_on_start=" + std::to_string(a.open_on_start) +
            " autostart=" + std::to_string(a.autostart));
        if (a.open_on_start)
            hooks.open_url(a.panel_url);
        if (std::getenv("VELTA_TEST_TOGGLE") != nullptr)
            say("tray toggled autostart=" + std::to_string(a.on_toggle(a.ctx)));
        int sig = 0;
        sigwait(&quit_signals, &sig);
        say("tray quit on signal " + std::to_string(sig));
        a.on_quit(a.ctx);
        say("tray stopped");
        return 0;
    };
    auto done = velta::shell::run(*cfg, hooks);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}
