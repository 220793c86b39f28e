/*
 * Checks the path from command line and environment to a finished Config, then some helpers around
 * it. Tests build arguments with cli_of and a pretend environment with fake_env and pass both to
 * load_config, so a case depends on the variables it lists. The rules under test are which source
 * wins, which values are trimmed and what counts as unset. The rest covers the link address, the
 * data folder, for which real files are made, and the address the health probe connects to.
 */
#include "config.hpp"
#include "healthcheck.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include "temp_dir.hpp"

namespace velta::config_test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The returned function owns the map, so it may outlive the caller's copy. A missing name gives
// nullopt, while a name set to an empty text gives that text, which keeps unset and empty apart.
EnvLookup fake_env(Env vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// Records a failure but still returns, with a default Config, so the caller's checks go on without
// reading an absent value. The error text is read only when loading failed.
Config load_ok(const CliArgs& cli, const Env& env) {
    auto cfg = load_config(cli, fake_env(env));
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message);
    return cfg ? *cfg : Config{};
}

// For arguments that are meant to parse. An exit is recorded as a failure and gives empty
// arguments, because taking CliArgs from a variant that holds CliExit would throw.
CliArgs cli_of(std::vector<std::string> args) {
    auto parsed = parse_cli(args);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        ADD_FAILURE() << "parse_cli exited: " << exit->err;
        return {};
    }
    return std::get<CliArgs>(parsed);
}

// ---- command line ---------------------------------------------------------

TEST(ParseCli, ExitsWithStatusAndMessage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Arguments are read from left to right and the first that ends the run decides: -V before
    // --bogus prints the version, --bogus before --version is an error. An option with a value
    // takes the next argument whatever it looks like, so --port --version complains about the
    // port. The flag --headless accepts no =value.
    const Case cases[] = {
        {{"--version"}, 0, "velta-home 0.1.0\n", ""},
        {{"-V", "--bogus"}, 0, "velta-home 0.1.0\n", ""},
        {{"--bogus", "--version"}, 2, "", "unknown argument: --bogus\n"},
        {{"--headless", "-x"}, 2, "", "unknown argument: -x\n"},
        {{"--headless=1"}, 2, "", "unknown argument: --headless=1\n"},
        {{"--ports=1"}, 2, "", "unknown argument: --ports=1\n"},
        {{"--port"}, 2, "", "--port requires a value\n"},
        {{"--host=a", "--public-url"}, 2, "", "--public-url requires a value\n"},
        {{"--port=70000"}, 2, "", "invalid port: 70000\n"},
        {{"--port= 8x "}, 2, "", "invalid port:  8x \n"},
        {{"--port", "-1"}, 2, "", "invalid port: -1\n"},
        {{"--port="}, 2, "", "invalid port: \n"},
        {{"--port", "--version"}, 2, "", "invalid port: --version\n"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_cli(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << c.args[0];
        const auto& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.status, c.status) << c.args[0];
        EXPECT_EQ(exit.out, c.out) << c.args[0];
        EXPECT_EQ(exit.err, c.err) << c.args[0];
    }
}

TEST(ParseCli, HelpIsPrintedExactly) {
    // Compared as a whole, so a changed option, default or column in the help needs the same
    // change here.
    const std::string expected =
        "velta-home 0.1.0\n"
        "\n"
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
    for (const char* flag : {"--help", "-h"}) {
        // The valid port before the flag does not matter, and --bogus after it is not reached.
        auto parsed = parse_cli({"--port=1", flag, "--bogus"});
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        EXPECT_EQ(std::get<CliExit>(parsed).status, 0);
        EXPECT_EQ(std::get<CliExit>(parsed).out, expected);
        EXPECT_EQ(std::get<CliExit>(parsed).err, "");
    }
}

TEST(ParseCli, FillsFieldsLaterOccurrenceWins) {
    // The second --host replaces the first, and --data takes --weird as its value although it
    // looks like an option. The port is trimmed while parsing; the public address keeps its
    // spaces, which load_config removes later.
    CliArgs cli = cli_of({"--port= 8080 ", "--host=a", "--host", "b", "--media=", "--data",
                          "--weird", "--public-url= x ", "--reach=public", "--headless"});
    EXPECT_EQ(cli.port, 8080);
    EXPECT_EQ(cli.host, "b");
    // Set to an empty text, which is not the same as absent: load_config lets it override the
    // environment.
    EXPECT_EQ(cli.media, "");
    EXPECT_EQ(cli.data, "--weird");
    EXPECT_EQ(cli.public_url, " x ");
    EXPECT_EQ(cli.reach, "public");
    EXPECT_TRUE(cli.headless);
    EXPECT_FALSE(cli.healthcheck);

    CliArgs bare = cli_of({"--port", "+0", "--healthcheck"});
    EXPECT_EQ(bare.port, 0);
    EXPECT_TRUE(bare.healthcheck);
    EXPECT_FALSE(bare.host.has_value());
    EXPECT_FALSE(bare.media.has_value());
}

TEST(ParsePortArg, TrimsAndAcceptsPlusAndZero) {
    EXPECT_EQ(parse_port_arg(" 65535\t").value(), 65535);
    EXPECT_EQ(parse_port_arg("+0").value(), 0);
    // One plus sign is allowed, a minus is not, even before zero. 65536 is one above the 16-bit
    // limit, and spaces are trimmed at the ends but not inside.
    for (const char* bad : {"65536", "", "  ", "0x10", "1 2", "++1", "+-1", "-0"}) {
        auto r = parse_port_arg(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, std::string("invalid port: ") + bad);
    }
}

// ---- configuration --------------------------------------------------------

TEST(LoadConfig, Defaults) {
    Config cfg = load_ok({}, {{"HOME", "/home/u"}});
    EXPECT_EQ(cfg.port, 8420);
    EXPECT_EQ(cfg.host, "0.0.0.0");
    EXPECT_TRUE(cfg.media_dirs.empty());
    EXPECT_EQ(cfg.data_dir, fs::path("/home/u/Library/Application Support/velta-home"));
    EXPECT_EQ(cfg.public_url, "");
    EXPECT_EQ(cfg.reach, Reach::home);
    EXPECT_EQ(cfg.velta_url, "https://link.velta-home.app");
    EXPECT_EQ(cfg.velta_origin, "https://link.velta-home.app");
    EXPECT_EQ(cfg.owner_password, "");
    EXPECT_FALSE(cfg.reset_password);
    EXPECT_EQ(cfg.rescan_minutes, 60u);
    EXPECT_EQ(cfg.ffprobe, fs::path("ffprobe"));
    EXPECT_EQ(cfg.ffmpeg, fs::path("ffmpeg"));
    EXPECT_EQ(cfg.tmdb_key, "");
    EXPECT_EQ(cfg.tmdb_url, "https://api.themoviedb.org");
    EXPECT_TRUE(cfg.trusted_proxies.empty());
    EXPECT_EQ(reach_text(Reach::home), "home");
    EXPECT_EQ(reach_text(Reach::public_), "public");
}

TEST(LoadConfig, Errors) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string error;
    };
    const std::string port_msg = "HOME_SERVER_PORT must be a valid port (0..=65535)";
    const std::string proxies_msg =
        "HOME_SERVER_TRUSTED_PROXIES must be comma-separated IP addresses or CIDR ranges";
    // Some values sit just past what fits: 9223372036854775808 is one above the signed 64-bit
    // maximum, /33 and /129 are one above the bits of an IPv4 and an IPv6 address. Unlike --port,
    // HOME_SERVER_PORT is not trimmed, so a leading space fails. A bad --reach passes parse_cli
    // and is reported here under the name of the variable. Host names and zone suffixes such as
    // %eth0 are refused as proxies.
    const Case cases[] = {
        {{}, {{"HOME_SERVER_PORT", " 80"}}, port_msg},
        {{}, {{"HOME_SERVER_PORT", "65536"}}, port_msg},
        {{}, {{"HOME_SERVER_PORT", "-1"}}, port_msg},
        {{}, {{"HOME_SERVER_REACH", "Home"}}, "HOME_SERVER_REACH must be 'home' or 'public'"},
        {{}, {{"HOME_SERVER_REACH", "  "}}, "HOME_SERVER_REACH must be 'home' or 'public'"},
        {{"--reach=PUBLIC"}, {}, "HOME_SERVER_REACH must be 'home' or 'public'"},
        {{},
         {{"HOME_SERVER_VELTA_URL", "ftp://link.example.com"}},
         "HOME_SERVER_VELTA_URL must be an http or https address, like "
         "https://link.velta-home.app"},
        {{}, {{"HOME_SERVER_RESET_PASSWORD", " On "}}, "invalid boolean value:  On "},
        {{}, {{"HOME_SERVER_RESET_PASSWORD", "2"}}, "invalid boolean value: 2"},
        {{}, {{"HOME_SERVER_RESCAN_MIN", "1.5"}}, "HOME_SERVER_RESCAN_MIN must be an integer"},
        {{}, {{"HOME_SERVER_RESCAN_MIN", " "}}, "HOME_SERVER_RESCAN_MIN must be an integer"},
        {{},
         {{"HOME_SERVER_RESCAN_MIN", "9223372036854775808"}},
         "HOME_SERVER_RESCAN_MIN must be an integer"},
        {{}, {{"HOME_SERVER_TRUSTED_PROXIES", "10.0.0.1, proxy.lan"}}, proxies_msg},
        {{}, {{"HOME_SERVER_TRUSTED_PROXIES", "10.0.0.0/33"}}, proxies_msg},
        {{}, {{"HOME_SERVER_TRUSTED_PROXIES", "fd00::/129"}}, proxies_msg},
        {{}, {{"HOME_SERVER_TRUSTED_PROXIES", "fe80::1%eth0"}}, proxies_msg},
        // The first failing step decides.
        {{}, {{"HOME_SERVER_PORT", "x"}, {"HOME_SERVER_REACH", "x"}}, port_msg},
    };
    for (const auto& c : cases) {
        auto cfg = load_config(cli_of(c.args), fake_env(c.env));
        ASSERT_FALSE(cfg.has_value()) << c.error;
        EXPECT_EQ(cfg.error().message, c.error);
    }
}

TEST(LoadConfig, PortCommandLineWinsAndEnvironmentIsExact) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        uint16_t port;
    };
    // An empty variable counts as unset and leaves 8420. With --port given, the junk in the
    // variable causes no error.
    const Case cases[] = {
        {{}, {{"HOME_SERVER_PORT", ""}}, 8420},
        {{}, {{"HOME_SERVER_PORT", "\xff"}}, 8420},  // not valid UTF-8: as if unset
        {{}, {{"HOME_SERVER_PORT", "0"}}, 0},
        {{}, {{"HOME_SERVER_PORT", "+9000"}}, 9000},
        {{"--port= 0"}, {{"HOME_SERVER_PORT", "junk"}}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load_ok(cli_of(c.args), c.env).port, c.port);
}

TEST(LoadConfig, HostMediaAndPublicUrl) {
    // An empty --host or --media is still a given value, so it hides the variable: the host
    // becomes empty and no folders remain.
    Config from_cli = load_ok(cli_of({"--host=", "--media=", "--public-url=  http://tv  "}),
                              {{"HOME_SERVER_HOST", "10.0.0.1"},
                               {"HOME_SERVER_MEDIA", "/a"},
                               {"HOME_SERVER_PUBLIC_URL", "http://env"}});
    EXPECT_EQ(from_cli.host, "");
    EXPECT_TRUE(from_cli.media_dirs.empty());
    EXPECT_EQ(from_cli.public_url, "http://tv");

    // The media list is cut at commas, its pieces are trimmed and blank ones dropped: " /films ,
    // ,/tv shows ," leaves /films and /tv shows, with the inner space kept. The host is taken as
    // it stands, spaces included.
    Config from_env = load_ok({}, {{"HOME_SERVER_HOST", " ::1 "},
                                   {"HOME_SERVER_MEDIA", " /films , ,/tv shows ,"},
                                   {"HOME_SERVER_PUBLIC_URL", " http://env "}});
    EXPECT_EQ(from_env.host, " ::1 ");
    EXPECT_EQ(from_env.media_dirs, (std::vector<fs::path>{"/films", "/tv shows"}));
    EXPECT_EQ(from_env.public_url, "http://env");
}

TEST(LoadConfig, DataFolderFallsBack) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        fs::path data;
    };
    // Tried in order: --data, HOME_SERVER_DATA, a folder below HOME, then .velta-home. A blank
    // value passes on to the next, but one that is used keeps its spaces, as " /x " shows.
    const Case cases[] = {
        {{"--data= /x "}, {{"HOME_SERVER_DATA", "/env"}}, " /x "},
        {{"--data=  "}, {{"HOME_SERVER_DATA", "/env "}}, "/env "},
        {{"--data="},
         {{"HOME_SERVER_DATA", " "}, {"HOME", "/h"}},
         "/h/Library/Application Support/velta-home"},
        {{}, {}, ".velta-home"},
        {{}, {{"HOME", " \t"}}, ".velta-home"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load_ok(cli_of(c.args), c.env).data_dir, c.data);
}

TEST(LoadConfig, ReachPasswordsAndRescan) {
    // Reach is trimmed but the password is not, since spaces may belong to it. A negative rescan
    // interval becomes 0 instead of an error.
    Config a = load_ok({}, {{"HOME_SERVER_REACH", " public "},
                            {"HOME_SERVER_PASSWORD", " secret "},
                            {"HOME_SERVER_RESET_PASSWORD", "YES"},
                            {"HOME_SERVER_RESCAN_MIN", "-5"}});
    EXPECT_EQ(a.reach, Reach::public_);
    EXPECT_EQ(a.owner_password, " secret ");
    EXPECT_TRUE(a.reset_password);
    EXPECT_EQ(a.rescan_minutes, 0u);

    // The valid --reach keeps the bad variable from being an error. A blank reset value means
    // false, and +15 is accepted with spaces around it.
    Config b = load_ok(cli_of({"--reach", "home"}), {{"HOME_SERVER_REACH", "bad"},
                                                     {"HOME_SERVER_RESET_PASSWORD", " "},
                                                     {"HOME_SERVER_RESCAN_MIN", " +15 "}});
    EXPECT_EQ(b.reach, Reach::home);
    EXPECT_FALSE(b.reset_password);
    EXPECT_EQ(b.rescan_minutes, 15u);

    const std::pair<const char*, bool> words[] = {{"true", true},   {"1", true},  {" Yes", true},
                                                  {"FALSE", false}, {"0", false}, {"no", false}};
    for (const auto& [word, expected] : words)
        EXPECT_EQ(load_ok({}, {{"HOME_SERVER_RESET_PASSWORD", word}}).reset_password, expected)
            << word;
}

TEST(LoadConfig, ToolsAndTmdb) {
    // The ffprobe path is trimmed, the TMDB key is not, and the TMDB address is passed on without
    // a check, unlike the link address.
    Config cfg = load_ok({}, {{"HOME_SERVER_FFPROBE", " /opt/ff/ffprobe "},
                              {"HOME_SERVER_FFMPEG", "ffmpeg"},
                              {"HOME_SERVER_TMDB_KEY", " k "},
                              {"HOME_SERVER_TMDB_URL", "not checked here"},
                              {"HOME_SERVER_VELTA_URL", "http://127.0.0.1:9000/link/"}});
    EXPECT_EQ(cfg.ffprobe, fs::path("/opt/ff/ffprobe"));
    EXPECT_EQ(cfg.ffmpeg, fs::path("ffmpeg"));
    EXPECT_EQ(cfg.tmdb_key, " k ");
    EXPECT_EQ(cfg.tmdb_url, "not checked here");
    EXPECT_EQ(cfg.velta_url, "http://127.0.0.1:9000/link");
    EXPECT_EQ(cfg.velta_origin, "http://127.0.0.1:9000");
}

// ---- link-service address ----------------------------------------------------

TEST(LoadConfig, TrustedProxies) {
    const Config cfg =
        load_ok({}, {{"HOME", "/home/u"},
                     {"HOME_SERVER_TRUSTED_PROXIES", " 10.0.0.2 ,, 192.168.0.0/16,fd00::/8 , "}});
    // Compared with the parse of the same list written tidily, so blank entries and spaces must
    // have no effect.
    EXPECT_EQ(cfg.trusted_proxies,
              source_protocol::parse_ip_ranges("10.0.0.2,192.168.0.0/16,fd00::/8").value());
    EXPECT_EQ(cfg.trusted_proxies.size(), 3u);
    EXPECT_TRUE(load_ok({}, {{"HOME", "/home/u"}, {"HOME_SERVER_TRUSTED_PROXIES", " , "}})
                    .trusted_proxies.empty());
}

TEST(ParseVeltaUrl, BaseAndOrigin) {
    struct Case {
        const char* input;
        const char* base;
        const char* origin;
    };
    // Base is the address without query, fragment and trailing slashes; origin is scheme, host and
    // port. Scheme and host are lowercased and a default port goes away: 0080 is read as 80, the
    // default for http. Non-ASCII hosts turn into punycode. In IPv6 a run of zero groups shrinks
    // to ::, but a single zero stays, so 2001:DB8:0:1:0:0:0:1 gives 2001:db8:0:1::1. An empty user
    // name before @ is dropped.
    const Case cases[] = {
        {"https://link.velta-home.app", "https://link.velta-home.app",
         "https://link.velta-home.app"},
        {"  HTTPS://Link.Example.COM:8443/base/path//  ", "https://link.example.com:8443/base/path",
         "https://link.example.com:8443"},
        {"http://example.com:0080/x/", "http://example.com/x", "http://example.com"},
        {"https://example.com:443/?q=1#frag", "https://example.com", "https://example.com"},
        {"https://example.com/a/./b/../c", "https://example.com/a/c", "https://example.com"},
        {"https://пример.рф/p", "https://xn--e1afmkfd.xn--p1ai/p", "https://xn--e1afmkfd.xn--p1ai"},
        {"https://b%C3%BCcher.de", "https://xn--bcher-kva.de", "https://xn--bcher-kva.de"},
        {"http://[::1]:8080/", "http://[::1]:8080", "http://[::1]:8080"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]", "http://[::1]"},
        {"http://[2001:DB8:0:1:0:0:0:1]", "http://[2001:db8:0:1::1]", "http://[2001:db8:0:1::1]"},
        {"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]"},
        {"http://@example.com", "http://example.com", "http://example.com"},
    };
    for (const auto& c : cases) {
        auto r = parse_velta_url(c.input);
        ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
        EXPECT_EQ(r->first, c.base) << c.input;
        EXPECT_EQ(r->second, c.origin) << c.input;
    }
}

TEST(ParseVeltaUrl, RejectsWithOneMessage) {
    // Rejected for different reasons, among them a user name or password, another scheme, a
    // missing scheme, a port above 65535 and a %00 in the host, yet the message is the same.
    const char* inputs[] = {
        "https://user@example.com",
        "https://:pw@example.com",
        "ftp://example.com",
        "mailto:a@example.com",
        "example.com",
        "",
        "https://xn--zz/",       // invalid punycode
        "https://exa_mple.com",  // outside the origin's character set
        "http://example.com:99999",
        "https://[v1.future]/",
        "https://ex%00ample.com",
    };
    for (const char* input : inputs) {
        auto r = parse_velta_url(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_EQ(r.error().message,
                  "HOME_SERVER_VELTA_URL must be an http or https address, like "
                  "https://link.velta-home.app")
            << input;
    }
}

// ---- data folder -------------------------------------------------------------

class TempDir : public test_fs::TempDir {
  public:
    TempDir() : test_fs::TempDir("velta-config") {}
};

TEST(DataFolderProblem, CreatesFolderAndLeavesNoProbeFile) {
    TempDir tmp;
    // Neither a nor b exists yet, so the check has to create both levels.
    fs::path dir = tmp.path() / "a" / "b";
    EXPECT_EQ(data_folder_problem(dir), std::nullopt);
    EXPECT_TRUE(fs::is_directory(dir));
    // Whatever the check writes to try the folder must be gone again.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(DataFolderProblem, NamesTheFolderAndTheUser) {
    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    // The parent is a regular file, so creating sub fails for root as well, which removed write
    // permission would not ensure.
    fs::path dir = tmp.path() / "file" / "sub";
    EXPECT_EQ(data_folder_problem(dir),
              "The data folder " + dir.string() + " is not writable for user " +
                  std::to_string(::geteuid()) +
                  ": give that user write access to it (chown or chmod on the host), or use a "
                  "named volume for /data instead of a folder.");
}

// ---- health probe target ---------------------------------------------------------

TEST(HealthcheckTarget, WildcardsBecomeLoopbackAndIpv6IsBracketed) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.0.0.0", "127.0.0.1:8420"},
        {"::", "127.0.0.1:8420"},
        {"::1", "[::1]:8420"},
        {"[::1]", "[::1]:8420"},
        {"[[fe80::1]]", "[fe80::1]:8420"},
        {"localhost", "localhost:8420"},
        {"192.168.1.5", "192.168.1.5:8420"},
    };
    for (const auto& [host, target] : cases) {
        Config cfg;
        cfg.host = host;
        cfg.port = 8420;
        EXPECT_EQ(healthcheck_target(cfg), target) << host;
    }
}

}  // namespace
}  // namespace velta::config_test
