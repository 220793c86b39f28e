/*
 * Builds the server's Config from the command line and the environment. parse_cli turns arguments
 * into CliArgs or an early exit, then load_config merges these with an EnvLookup, the command line
 * winning, and fills in defaults; the first bad value ends it with an error. Small parsers
 * validate numbers, flags and lists, and parse_velta_url brings the service address into one
 * canonical form. data_folder_problem stands apart: it tests the data folder by writing to it.
 */
#include "config.hpp"

#include "text.hpp"

#include <idn2.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <platform_media/bin_resolve.hpp>
#include <velta_base/fd.hpp>
#include <velta_base/version.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velta {

std::string version_line() {
    return "velta-home " + std::string(kVersion);
}

std::string help_text() {
    return version_line() + "\n\n" + std::string(kHelpBody);
}

namespace fs = std::filesystem;

namespace {

// Decimal number with an optional leading "+" (and "-" for signed types); the
// whole text must be the number.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
    // std::from_chars does not accept a plus sign, so it is removed here; "+-5" must be refused,
    // as the rest would parse as -5.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-'))
            return std::nullopt;
    }
    T value{};
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, value);
    // Stopping short of the end fails, so "80x" is refused, and so is a number too large for T,
    // such as 70000 for a port.
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// The environment rule: unset, not valid UTF-8 and empty all count as unset.
std::optional<std::string> env_value(const EnvLookup& env, const std::string& name) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty() || !is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

// An empty variable takes the fallback too, as env_value treats it as unset.
std::string env_or(const EnvLookup& env, const std::string& name, std::string_view fallback) {
    std::optional<std::string> value = env_value(env, name);
    return value ? std::move(*value) : std::string(fallback);
}

bool is_blank(std::string_view s) {
    return trim_ascii(s).empty();
}

std::vector<fs::path> split_media(std::string_view list) {
    std::vector<fs::path> dirs;
    while (true) {
        size_t comma = list.find(',');
        // Without a comma, substr takes the whole rest. Blank pieces are dropped, so "/a, ,/b"
        // gives two folders and an empty list gives none.
        std::string_view piece = trim_ascii(list.substr(0, comma));
        if (!piece.empty())
            dirs.emplace_back(piece);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return dirs;
}

// Case and outer spaces are ignored, blank means false, and any other word is an error rather than
// a silent false.
Result<bool> parse_bool(const std::string& raw) {
    std::string v = to_lower_ascii(trim_ascii(raw));
    if (v == "true" || v == "1" || v == "yes")
        return true;
    if (v == "false" || v == "0" || v == "no" || v.empty())
        return false;
    return fail("invalid boolean value: " + raw);
}

// --- link-service address -------------------------------------------------

Fail bad_velta_url() {
    return fail("HOME_SERVER_VELTA_URL must be an http or https address, like " +
                std::string(kDefaultVeltaUrl));
}

// Boost.URL accepts only ASCII, as RFC 3986 does: non-ASCII bytes become
// percent escapes, which the host decoding below turns back into UTF-8.
std::string percent_encode_non_ascii(std::string_view s) {
    // Works byte by byte: "é" is C3 A9 in UTF-8 and becomes "%C3%A9".
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += '%';
            append_hex_byte(out, b, /*upper=*/true);
        }
    }
    return out;
}

struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};

// IPv6 text as URL serialisers write it: lower-case hex without leading zeros,
// the first longest run of two or more zero pieces written as "::".
std::string ipv6_text(const boost::urls::ipv6_address& address) {
    auto bytes = address.to_bytes();
    std::array<unsigned, 8> pieces{};
    for (size_t i = 0; i < 8; ++i)
        pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // A best_len of 1 means a lone zero piece is never shortened, and the strict comparison below
    // keeps the first of equal runs. A best_start of 8 means no run, as no index reaches it.
    size_t best_start = 8, best_len = 1;
    for (size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips the run, with the loop's own step adding the last one: for 2001:db8::1,
            // best_start is 2 and best_len 5, so i goes to 6 and the next piece written is 7.
            i += best_len - 1;
            continue;
        }
        // No separator is added after "::", which already ends in a colon.
        if (!out.empty() && !out.ends_with(':'))
            out += ':';
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
        out.append(buf, ptr);
    }
    return out;
}

// The host in ASCII: names go through IDNA (UTS #46, non-transitional), which
// also lower-cases them; addresses are written in their canonical form.
std::optional<std::string> ascii_host(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            return url.host_ipv4_address().to_string();
        case boost::urls::host_type::ipv6:
            return "[" + ipv6_text(url.host_ipv6_address()) + "]";
        case boost::urls::host_type::name: {
            std::string name = url.host();
            // host() decodes percent escapes, so %00 may yield a null byte, at which c_str() would
            // cut the name short.
            if (name.find('\0') != std::string::npos)
                return std::nullopt;
            char* raw = nullptr;
            // libidn2 allocates the result, so the unique_ptr takes it at once and idn2_free
            // releases it on each return.
            int rc = idn2_to_ascii_8z(name.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
            std::unique_ptr<char, Idn2Free> out(raw);
            if (rc != IDN2_OK || !out)
                return std::nullopt;
            return to_lower_ascii(out.get());
        }
        default:
            return std::nullopt;
    }
}

// "^https?://[A-Za-z0-9.\-\[\]:]+$"
bool origin_shape_ok(std::string_view origin) {
    if (origin.starts_with("http://")) {
        origin.remove_prefix(7);
    } else if (origin.starts_with("https://")) {
        origin.remove_prefix(8);
    } else {
        return false;
    }
    if (origin.empty())
        return false;
    for (char c : origin) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '[' || c == ']' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

// --- data folder -----------------------------------------------------------

bool try_write_probe(const fs::path& dir, const fs::path& probe) {
    // Missing folders are created on the way, so a check of a new path leaves the folder behind.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return false;
    {
        // The inner scope closes the file before it is removed.
        UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0)
            return false;
    }
    // remove gives false without an error when the file is already gone, so both are tested.
    return fs::remove(probe, ec) && !ec;
}

// Owns the file actions, which must be destroyed only if init succeeded; copying is off because a
// second destroy would follow.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ok;
    SpawnActions() : ok(posix_spawn_file_actions_init(&actions) == 0) {}
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (ok)
            posix_spawn_file_actions_destroy(&actions);
    }
};

// `id -u`, run directly (no shell), its output bounded.
std::optional<uint32_t> uid_from_id_command() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    SpawnActions fa;
    // The child gets /dev/null for input and errors, the pipe as its output, and no other
    // descriptor. The calls return 0 on success, so any nonzero result gives up.
    if (!fa.ok || posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0) ||
        posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), 1) ||
        posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0) ||
        posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3))
        return std::nullopt;
    char arg0[] = "id";
    char arg1[] = "-u";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "id", &fa.actions, nullptr, argv, environ) != 0)
        return std::nullopt;
    // The parent's write end must close first: read reports the end only when no writer is left,
    // so the loop below would otherwise hang.
    write_end.reset();
    std::string out;
    char buf[256];
    while (true) {
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Past 4096 bytes the output is read but dropped, so the child cannot block on a full
        // pipe.
        if (out.size() < 4096)
            out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    // Waits even when the output was unusable, which reaps the child; a signal only restarts the
    // wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return parse_decimal<uint32_t>(trim_ascii(out));
}

std::string process_user() {
    // The owner of /proc/self is the user of this process; systems without /proc fall back to the
    // id command, then to a general phrase.
    struct stat st {};
    if (::stat("/proc/self", &st) == 0)
        return "user " + std::to_string(st.st_uid);
    if (auto uid = uid_from_id_command())
        return "user " + std::to_string(*uid);
    return "the server's user";
}

}  // namespace

std::string_view reach_text(Reach reach) {
    return reach == Reach::home ? "home" : "public";
}

// args must not include the program name, since parsing starts at index 0. Arguments are handled
// from left to right: a repeated option keeps its last value, and --help or --version exits as
// soon as it is reached, unless an earlier argument failed.
std::variant<CliArgs, CliExit> parse_cli(const std::vector<std::string>& args) {
    enum class Opt { port, host, media, data, public_url, reach };
    static constexpr std::pair<std::string_view, Opt> kValued[] = {
        {"--port", Opt::port},
        {"--host", Opt::host},
        {"--media", Opt::media},
        {"--data", Opt::data},
        {"--public-url", Opt::public_url},
        {"--reach", Opt::reach},
    };
    CliArgs cli;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--version" || arg == "-V")
            return CliExit{0, version_line() + "\n", ""};
        if (arg == "--help" || arg == "-h")
            return CliExit{0, help_text(), ""};
        if (arg == "--healthcheck") {
            cli.healthcheck = true;
            continue;
        }
        if (arg == "--headless") {
            cli.headless = true;
            continue;
        }
        std::optional<Opt> opt;
        std::string value;
        for (const auto& [name, which] : kValued) {
            if (arg == name) {
                // The next argument is taken whatever it looks like, so "--host --headless" makes
                // --headless the host.
                if (i + 1 >= args.size())
                    return CliExit{2, "", arg + " requires a value\n"};
                value = args[++i];
                opt = which;
                break;
            }
            // The '=' must follow the name directly: "--port=80" gives "80", "--port=" an empty
            // value, and "--ports" matches nothing.
            if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
                value = arg.substr(name.size() + 1);
                opt = which;
                break;
            }
        }
        if (!opt)
            return CliExit{2, "", "unknown argument: " + arg + "\n"};
        switch (*opt) {
            case Opt::port: {
                auto port = parse_port_arg(value);
                if (!port)
                    return CliExit{2, "", port.error().message + "\n"};
                cli.port = *port;
                break;
            }
            case Opt::host:
                cli.host = std::move(value);
                break;
            case Opt::media:
                cli.media = std::move(value);
                break;
            case Opt::data:
                cli.data = std::move(value);
                break;
            case Opt::public_url:
                cli.public_url = std::move(value);
                break;
            case Opt::reach:
                cli.reach = std::move(value);
                break;
        }
    }
    return cli;
}

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
}

// Accepts 0 to 65535; a larger or negative number fails in parse_decimal instead of wrapping.
Result<uint16_t> parse_port_arg(std::string_view value) {
    if (auto port = parse_decimal<uint16_t>(trim_ascii(value)))
        return *port;
    return fail("invalid port: " + std::string(value));
}

Result<Config> load_config(const CliArgs& args, const EnvLookup& env) {
    Config cfg;

    if (args.port) {
        cfg.port = *args.port;
    } else {
        auto port = parse_decimal<uint16_t>(env_or(env, "HOME_SERVER_PORT", "8420"));
        if (!port)
            return fail("HOME_SERVER_PORT must be a valid port (0..=65535)");
        cfg.port = *port;
    }

    // An option given as empty text is kept as it is; only the variable falls back when empty.
    cfg.host = args.host ? *args.host : env_or(env, "HOME_SERVER_HOST", "0.0.0.0");

    cfg.media_dirs = split_media(args.media ? *args.media : env_or(env, "HOME_SERVER_MEDIA", ""));

    // A blank folder from either source counts as not given, so the choice moves on to the
    // variable and then to the default.
    if (args.data && !is_blank(*args.data)) {
        cfg.data_dir = *args.data;
    } else if (auto data = env_value(env, "HOME_SERVER_DATA"); data && !is_blank(*data)) {
        cfg.data_dir = *data;
    } else {
        cfg.data_dir = default_data_dir(env);
    }

    cfg.public_url = std::string(
        trim_ascii(args.public_url ? *args.public_url : env_or(env, "HOME_SERVER_PUBLIC_URL", "")));

    std::string reach = std::string(
        trim_ascii(args.reach ? *args.reach : env_or(env, "HOME_SERVER_REACH", "home")));
    if (reach == "home") {
        cfg.reach = Reach::home;
    } else if (reach == "public") {
        cfg.reach = Reach::public_;
    } else {
        return fail("HOME_SERVER_REACH must be 'home' or 'public'");
    }

    auto velta = parse_velta_url(env_or(env, "HOME_SERVER_VELTA_URL", kDefaultVeltaUrl));
    if (!velta)
        return fail(velta.error());
    cfg.velta_url = std::move(velta->first);
    cfg.velta_origin = std::move(velta->second);

    cfg.owner_password = env_or(env, "HOME_SERVER_PASSWORD", "");

    auto reset = parse_bool(env_or(env, "HOME_SERVER_RESET_PASSWORD", "false"));
    if (!reset)
        return fail(reset.error());
    cfg.reset_password = *reset;

    auto rescan = parse_decimal<int64_t>(trim_ascii(env_or(env, "HOME_SERVER_RESCAN_MIN", "60")));
    if (!rescan)
        return fail("HOME_SERVER_RESCAN_MIN must be an integer");
    // Negative values become 0 before the cast, which would otherwise turn -1 into a huge number
    // of minutes.
    cfg.rescan_minutes = *rescan < 0 ? 0 : static_cast<uint64_t>(*rescan);

    cfg.ffprobe = platform_media::resolve_tool_binary(env_or(env, "HOME_SERVER_FFPROBE", "ffprobe"),
                                                      "ffprobe");
    cfg.ffmpeg =
        platform_media::resolve_tool_binary(env_or(env, "HOME_SERVER_FFMPEG", "ffmpeg"), "ffmpeg");

    cfg.tmdb_key = env_or(env, "HOME_SERVER_TMDB_KEY", "");
    cfg.tmdb_url = env_or(env, "HOME_SERVER_TMDB_URL", kDefaultTmdbUrl);

    auto trusted = source_protocol::parse_ip_ranges(env_or(env, "HOME_SERVER_TRUSTED_PROXIES", ""));
    if (!trusted)
        return fail(
            "HOME_SERVER_TRUSTED_PROXIES must be comma-separated IP addresses or CIDR ranges");
    cfg.trusted_proxies = std::move(*trusted);
    return cfg;
}

Result<std::pair<std::string, std::string>> parse_velta_url(std::string_view value) {
    // parsed is a view into text, so text must live as long as url is used.
    std::string text = percent_encode_non_ascii(trim_ascii(value));
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return bad_velta_url();
    const boost::urls::url_view& url = *parsed;
    if (!url.encoded_user().empty() || !url.encoded_password().empty())
        return bad_velta_url();

    std::string scheme = to_lower_ascii(url.scheme());
    unsigned default_port = 0;
    if (scheme == "http") {
        default_port = 80;
    } else if (scheme == "https") {
        default_port = 443;
    } else {
        return bad_velta_url();
    }

    std::optional<std::string> host = ascii_host(url);
    if (!host)
        return bad_velta_url();
    std::string origin = scheme + "://" + *host;
    // Boost.URL wraps ports above 65535, so the digits are read here.
    if (url.has_port() && !url.port().empty()) {
        unsigned port = 0;
        for (char c : url.port()) {
            port = port * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so port cannot overflow however long the digits are.
            if (port > 65535)
                return bad_velta_url();
        }
        if (port != default_port)
            origin += ":" + std::to_string(port);
    }
    // The host may still hold characters outside the accepted set, such as an underscore, so the
    // assembled origin is checked as a whole.
    if (!origin_shape_ok(origin))
        return bad_velta_url();

    boost::urls::url normalized(url);
    normalized.normalize_path();
    std::string_view path = normalized.encoded_path();
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return std::pair{origin + std::string(path), origin};
}

fs::path default_data_dir(const EnvLookup& env) {
    std::optional<std::string> home = env_value(env, "HOME");
    if (home && !is_blank(*home))
        return fs::path(*home) / "Library" / "Application Support" / "velta-home";
    // A relative path, so the folder then depends on the working directory.
    return ".velta-home";
}

std::optional<std::string> data_folder_problem(const fs::path& dir) {
    // The process id keeps apart the probes of processes that run at once on one system.
    fs::path probe = dir / (".write-test-" + std::to_string(::getpid()));
    if (try_write_probe(dir, probe))
        return std::nullopt;
    std::error_code ec;
    // The probe may have been created but not removed; a failure here changes nothing, as the
    // message is returned anyway.
    fs::remove(probe, ec);
    return "The data folder " + dir.string() + " is not writable for " + process_user() +
           ": give that user write access to it (chown or chmod on the host), or use a named "
           "volume for /data instead of a folder.";
}

}  // namespace velta
