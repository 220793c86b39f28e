// The command line and the "HOME_SERVER_" environment, merged once at start
// into an immutable Config.
#pragma once

#include "error.hpp"

#include <source_protocol/net.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velta {

inline constexpr std::string_view kDefaultVeltaUrl = "https://link.velta-home.app";
inline constexpr std::string_view kDefaultTmdbUrl = "https://api.themoviedb.org";

// "velta-home <version>", the first line of --help and all of --version.
std::string version_line();
// Printed by --help, including the final newline.
std::string help_text();
// The part of --help after the version line and the blank line below it.
inline constexpr std::string_view kHelpBody =
    "Usage: velta-home [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --port <PORT>          Port to listen on (env: HOME_SERVER_PORT, default: 8420)\n"
    "  --host <ADDR>          Address to bind (env: HOME_SERVER_HOST, default: 0.0.0.0)\n"
    "  --media <PATHS>        Comma-separated media folders (env: HOME_SERVER_MEDIA)\n"
    "  --data <DIR>           Data directory for index and keys (env: HOME_SERVER_DATA)\n"
    "  --public-url <URL>     Address TVs reach the server at (env: HOME_SERVER_PUBLIC_URL)\n"
    "  --reach <home|public>  Server reachability (env: HOME_SERVER_REACH, default: home)\n"
    "  --headless             Run without desktop tray / menu bar icon\n"
    "  --healthcheck          Probe local /api/v1/health and exit 0/1\n"
    "  -V, --version          Print version and exit\n"
    "  -h, --help             Print this help message\n"
    "\n"
    "Environment:\n"
    "  HOME_SERVER_TRUSTED_PROXIES  Reverse proxies whose X-Forwarded-For and\n"
    "                               X-Forwarded-Proto count (comma-separated\n"
    "                               addresses or CIDR ranges; loopback always counts)\n";

// What the command line said; a later occurrence of an option replaces an earlier one.
struct CliArgs {
    std::optional<uint16_t> port;
    std::optional<std::string> host;
    std::optional<std::string> media;  // comma-separated, split by load_config
    std::optional<std::string> data;
    std::optional<std::string> public_url;
    std::optional<std::string> reach;
    bool headless = false;
    bool healthcheck = false;
};

enum class Reach { home, public_ };

// "home" or "public".
std::string_view reach_text(Reach reach);

struct Config {
    uint16_t port = 8420;
    std::string host;
    std::vector<std::filesystem::path> media_dirs;
    std::filesystem::path data_dir;
    std::string public_url;  // trimmed, may be empty
    Reach reach = Reach::home;
    std::string velta_url;     // link service: origin plus path, no trailing "/"
    std::string velta_origin;  // ASCII origin of velta_url
    std::string owner_password;
    bool reset_password = false;
    uint64_t rescan_minutes = 60;  // 0: no periodic rescans
    std::filesystem::path ffprobe;
    std::filesystem::path ffmpeg;
    std::string tmdb_key;
    std::string tmdb_url;
    // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed, besides
    // loopback (HOME_SERVER_TRUSTED_PROXIES).
    std::vector<source_protocol::IpRange> trusted_proxies;
};

// The process should end now: `out` goes to standard output, `err` to standard
// error (each already ending in a newline when not empty).
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Parses the arguments after the program name. Exit 0 for --help/--version,
// 2 for an unknown argument, a missing value or an invalid port.
std::variant<CliArgs, CliExit> parse_cli(const std::vector<std::string>& args);

// Raw environment access: the value as set, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup process_env();

// Merges the command line over the environment. A variable that is unset, not
// valid UTF-8 or empty counts as unset. The error message is the text to print.
Result<Config> load_config(const CliArgs& args, const EnvLookup& env);

// A command-line port: trimmed, decimal, optional leading "+", 0..65535.
// Error: "invalid port: " followed by the value as typed.
Result<uint16_t> parse_port_arg(std::string_view value);

// The link-service address as (base, origin): base is origin plus path without
// trailing "/", origin is the lower-case ASCII "scheme://host[:port]".
Result<std::pair<std::string, std::string>> parse_velta_url(std::string_view value);

// HOME / "Library" / "Application Support" / "velta-home" when HOME is set and
// not blank, else the relative ".velta-home".
std::filesystem::path default_data_dir(const EnvLookup& env);

// Creates `dir` and checks that a file can be written and removed in it.
// Nothing when it can; otherwise the message for the operator.
std::optional<std::string> data_folder_problem(const std::filesystem::path& dir);

}  // namespace velta
