// The desktop shell: the server runs on a thread of its own while the main
// thread runs the menu-bar loop; a second launch opens the running copy's
// panel instead. Everything but the loop itself is here, so it builds and is
// tested on every platform.
#pragma once

#include "config.hpp"
#include "error.hpp"
#include "macos_tray/tray.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velta::shell {

// What the shell learns from a started server.
struct StartedServer {
    std::string share_url;
    uint16_t port = 0;
    bool open_on_start = false;  // no owner password yet: the owner must set one
};

// "http://127.0.0.1:" + port + "/".
std::string panel_address(uint16_t port);

// The address to give televisions: `public_url` without its trailing "/",
// else the home-network address `lan`, else the panel address.
std::string share_address(std::string_view public_url, uint16_t port,
                          const std::optional<std::string>& lan);

// Whether a server already answers health on 127.0.0.1:`port` (300 ms for
// writing and reading). Never asked for port 0.
bool another_copy_answers(uint16_t port);

// `text` when it holds no NUL, else the error "invalid " + `what` + ": ...".
Result<std::string> without_nul(std::string_view what, std::string text);

struct QuitTiming {
    std::chrono::milliseconds limit{10'000};
    std::chrono::milliseconds step{20};
};

// Stops the server once: calls `stop`, then checks `finished` every step for
// at most the limit. Answers whether it finished.
bool stop_and_wait(const std::function<void()>& stop, const std::function<bool()>& finished,
                   QuitTiming timing);

// The menu-bar loop's arguments, in the order velta_macos_tray_run takes them.
struct TrayArgs {
    std::string panel_url;
    std::string share_url;
    std::string data_dir;
    bool open_on_start = false;
    bool autostart = false;
    VeltaToggleAutostart on_toggle = nullptr;
    VeltaQuit on_quit = nullptr;
    void* ctx = nullptr;
};

// What the shell does outside the program; tests give their own.
struct Hooks {
    // Opens an address in the default browser; not waited for, errors ignored.
    std::function<void(const std::string& url)> open_url;
    // The menu-bar loop; returns its exit code.
    std::function<int(const TrayArgs&)> tray;
    // HOME, for the LaunchAgent file.
    std::optional<std::string> home;
    std::function<std::optional<std::string>()> executable;
    QuitTiming quit;
};

// The platform's own: "/usr/bin/open", velta_macos_tray_run (on Apple
// platforms only; elsewhere `tray` is empty), HOME from the environment,
// this process's executable.
Hooks platform_hooks();

// Runs the shell until the menu-bar loop ends and the server has stopped (or
// was left after the quit's limit). Returns the error text for the entry
// point to print on failure.
Result<void> run(const Config& config, Hooks hooks);

}  // namespace velta::shell
