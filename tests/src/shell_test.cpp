// The desktop shell's ordinary code: addresses, the LaunchAgent file, the quit
// procedure, and the shell itself around a stand-in for the menu-bar loop.
#include "shell.hpp"
#include "background_process.hpp"
#include "healthcheck.hpp"
#include "launch_agent.hpp"
#include "loopback_socket.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

namespace shell_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened, because nothing reaches the stream. That
// is why a log nobody has written compares equal to "" further down.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The public address wins even when a home-network one is known, as in the first row. Trailing
// slashes are cut before the address is judged empty: "/" shrinks to nothing and falls through to
// loopback, while "/home//" keeps its path and loses both slashes.
TEST(ShellAddresses, ShareAddressFallsBackFromPublicUrlToLanToLoopback) {
    struct Case {
        std::string public_url;
        std::optional<std::string> lan;
        std::string expected;
    };
    // The forms differ at the end: the loopback fallback carries a slash after the port, the other
    // two do not. ShellHost's first-run test has to allow for both.
    const Case cases[] = {
        {"https://films.example.org/", "http://192.168.1.5:8420", "https://films.example.org"},
        {"https://films.example.org/home//", std::nullopt, "https://films.example.org/home"},
        {"", "http://192.168.1.5:8420", "http://192.168.1.5:8420"},
        {"", std::nullopt, "http://127.0.0.1:8420/"},
        {"/", std::nullopt, "http://127.0.0.1:8420/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velta::shell::share_address(c.public_url, 8420, c.lan), c.expected)
            << c.public_url;
    EXPECT_EQ(velta::shell::panel_address(51234), "http://127.0.0.1:51234/");
}

TEST(ShellAddresses, TextsWithNulAreRefusedWithTheirName) {
    EXPECT_EQ(*velta::shell::without_nul("panel url", "http://127.0.0.1:1/"),
              "http://127.0.0.1:1/");
    // The length is spelled out because a plain literal would stop at the nul. "/data" fills
    // positions 0 to 4, the nul sits at 5 and "x" at 6, hence seven characters and "position: 5"
    // in the message.
    auto bad = velta::shell::without_nul("data dir", std::string("/data\0x", 7));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "invalid data dir: nul byte found in provided data at position: 5");
}

TEST(LaunchAgent, PathIsUnderHomeUnlessHomeIsUnsetOrBlank) {
    EXPECT_EQ(velta::launch_agent_path(std::string("/Users/anna")),
              fs::path("/Users/anna/Library/LaunchAgents/app.velta.home.plist"));
    EXPECT_EQ(velta::launch_agent_path(std::nullopt), std::nullopt);
    EXPECT_EQ(velta::launch_agent_path(std::string(" \t")), std::nullopt);
}

// The executable path holds all five characters that XML reserves, and the log path an ampersand.
// The whole text is compared, so the order of keys and the line breaks are fixed too, and both
// output streams must name the same log.
TEST(LaunchAgent, PlistEscapesTheExecutableAndTheLogPath) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "<key>Label</key>\n"
        "<string>app.velta.home</string>\n"
        "<key>ProgramArguments</key>\n"
        "<array>\n"
        "<string>/Applications/Tom &amp; Jerry&lt;s&gt; &quot;Home&quot; "
        "it&apos;s/velta-home</string>\n"
        "</array>\n"
        "<key>RunAtLoad</key>\n"
        "<true/>\n"
        "<key>KeepAlive</key>\n"
        "<false/>\n"
        "<key>StandardOutPath</key>\n"
        "<string>/Users/a&amp;b/data/velta-home.log</string>\n"
        "<key>StandardErrorPath</key>\n"
        "<string>/Users/a&amp;b/data/velta-home.log</string>\n"
        "</dict>\n"
        "</plist>\n";
    EXPECT_EQ(velta::launch_agent_plist("/Applications/Tom & Jerry<s> \"Home\" it's/velta-home",
                                        "/Users/a&b/data/velta-home.log"),
              expected);
}

// The toggle decides by whether the file is there and returns the state it leaves behind: true
// after writing, false after deleting.
TEST(LaunchAgent, ToggleWritesAndDeletesTheFileUnderATemporaryHome) {
    test_fs::TempDir home;
    // The temporary folder is passed as the home, so the test does not touch the LaunchAgents
    // folder of the account running it.
    const auto agent = velta::launch_agent_path(home.path().string());
    const fs::path data = home.path() / "data & more";
    const std::optional<std::string> exe = "/opt/a&b/velta-home";

    EXPECT_FALSE(velta::launch_agent_present(agent));
    EXPECT_TRUE(velta::toggle_launch_agent(agent, exe, data));
    EXPECT_TRUE(velta::launch_agent_present(agent));
    EXPECT_TRUE(fs::is_directory(data));  // the log's folder
    EXPECT_EQ(read_file(*agent),
              velta::launch_agent_plist("/opt/a&b/velta-home", (data / "velta-home.log").string()));

    EXPECT_FALSE(velta::toggle_launch_agent(agent, exe, data));
    EXPECT_FALSE(fs::exists(*agent));
    // Switching off removes the plist alone; the folder stays, since other programs keep their
    // agents there as well.
    EXPECT_TRUE(fs::is_directory(agent->parent_path()));

    // Without an executable path nothing changes, either way.
    EXPECT_FALSE(velta::toggle_launch_agent(agent, std::nullopt, data));
    EXPECT_FALSE(fs::exists(*agent));
}

// A failure to write is reported as "off", the same answer as a successful switch-off, and not as
// an exception.
TEST(LaunchAgent, AFolderThatCannotBeCreatedLeavesItOff) {
    test_fs::TempDir tmp;
    // "Library" is a regular file: LaunchAgents cannot be made below it.
    std::ofstream(tmp.path() / "Library") << "x";
    const auto agent = velta::launch_agent_path(tmp.path().string());
    EXPECT_FALSE(velta::toggle_launch_agent(agent, std::string("/bin/velta-home"), tmp.path()));
    EXPECT_FALSE(velta::launch_agent_present(agent));
    // No HOME: no agent at all.
    EXPECT_FALSE(velta::toggle_launch_agent(std::nullopt, std::string("/bin/x"), tmp.path()));
}

TEST(ShellQuit, StopsOnceWaitsInStepsAndGivesUpAtTheLimit) {
    int stops = 0;
    int checks = 0;
    auto stop = [&] { ++stops; };
    // The check says no, no, then yes, so success must come on the third call. With 1 ms steps
    // that is far inside the 10 s limit.
    auto third_check = [&] { return ++checks >= 3; };
    EXPECT_TRUE(velta::shell::stop_and_wait(stop, third_check, {.limit = 10s, .step = 1ms}));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(checks, 3);

    // Both lambdas hold these counters by reference, so clearing them starts the second scenario
    // from zero.
    stops = 0;
    checks = 0;
    auto never = [&] {
        ++checks;
        return false;
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(velta::shell::stop_and_wait(stop, never, {.limit = 100ms, .step = 20ms}));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(stops, 1);
    // Giving up early would cut short a server that is still finishing, so the full limit has to
    // pass first.
    EXPECT_GE(took, 100ms);
    // Checks at 0, 20, 40, 60, 80 and 100 ms make six, and seven leaves room for one more. A slow
    // machine sleeps longer and checks less often, so load cannot break this bound.
    EXPECT_LE(checks, 7);  // about every 20 ms, not a busy loop
}

// The shell as a process: `velta-shell-host` with a stand-in menu-bar loop.
struct Host {
    // Must stay above open_log, whose initialiser reads it. Tests declare the Host before the
    // process they start, so the process object is destroyed first and the folder outlasts it.
    test_fs::TempDir home{"velta-shell"};
    fs::path open_log = home.path() / "open.log";

    // Starts one shell whose HOME, data folder and open log all lie in this Host's folder, so two
    // Hosts share nothing but the port they are given. Entries in extra_env come after the fixed
    // ones.
    std::unique_ptr<test_process::Background> start(const std::string& port,
                                                    std::vector<std::string> extra_env = {}) {
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + home.path().string(),
            "VELTA_TEST_OPEN_LOG=" + open_log.string(),
        };
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return std::make_unique<test_process::Background>(
            std::vector<std::string>{VELTA_SHELL_HOST, "--host", "127.0.0.1", "--port", port,
                                     "--data", (home.path() / "data").string(), "--media="},
            env);
    }
    std::string opened() { return read_file(open_log); }
};

// The next line of the stand-in's, past the server's own log lines.
std::optional<std::string> next_tray_line(test_process::Background& p) {
    // Lines that do not match are consumed and lost, so callers must ask for tray lines in the
    // order they appear. The 15 s apply to each line read, not to the whole search.
    while (auto line = p.out_line(15s)) {
        if (line->starts_with("tray "))
            return line;
    }
    return std::nullopt;
}

// Port 0 lets the system pick a free port, so the test learns the real one from the server's log
// and builds the later addresses from it.
TEST(ShellHost, FirstRunOpensThePanelASecondCopyOpensItAgainAndSigtermQuits) {
    Host first;
    auto server = first.start("0", {"VELTA_TEST_TOGGLE=1"});
    std::string port;
    std::optional<std::string> tray;
    static const std::regex listening(
        "^velta-home 0\\.1\\.0 listening on 127\\.0\\.0\\.1:([0-9]+)$");
    // The loop stops at the tray line, so the port is found only if the server reports listening
    // before the menu bar starts. The reverse order leaves port empty and fails the assertion
    // below.
    while (auto line = server->out_line(30s)) {
        std::smatch m;
        if (std::regex_match(*line, m, listening))
            port = m[1];
        if (line->starts_with("tray panel=")) {
            tray = *line;
            break;
        }
    }
    ASSERT_FALSE(port.empty()) << server->all_err();
    ASSERT_TRUE(tray) << server->all_err();
    const std::string panel = "http://127.0.0.1:" + port + "/";
    const std::string data = (first.home.path() / "data").string();
    // The share address is the home-network one, or the panel's without one.
    EXPECT_TRUE(tray->starts_with("tray panel=" + panel + " share=http://")) << *tray;
    // With port 51234 the share part ends in ":51234" for a home-network address and in ":51234/"
    // for the loopback fallback. Which one appears depends on the network of the machine running
    // the test.
    EXPECT_TRUE(tray->ends_with(":" + port + " data=" + data + " open_on_start=1 autostart=0") ||
                tray->ends_with(":" + port + "/ data=" + data + " open_on_start=1 autostart=0"))
        << *tray;
    EXPECT_EQ(next_tray_line(*server), "tray toggled autostart=1");
    EXPECT_EQ(first.opened(), panel + "\n");  // first run: no owner password yet

    // Start at login names this very executable.
    const auto agent = velta::launch_agent_path(first.home.path().string());
    ASSERT_TRUE(velta::launch_agent_present(agent));
    // The path is compared as the resolved real path and without XML escapes, so it matches as
    // long as the build folder has none of the escaped characters.
    EXPECT_NE(
        read_file(*agent).find("<string>" + fs::canonical(VELTA_SHELL_HOST).string() + "</string>"),
        std::string::npos);

    // A second copy on the same port opens the first one's panel and ends
    // without starting a server of its own.
    Host second;
    // It has a home of its own, so its open log shows what this copy opened, apart from the first
    // one's.
    auto copy = second.start(port);
    EXPECT_EQ(copy->wait(15s), 0) << copy->all_err();
    EXPECT_EQ(second.opened(), panel + "\n");
    EXPECT_EQ(copy->all_out().find("listening"), std::string::npos);

    // SIGTERM ends the shell through the quit the menu bar runs.
    const auto port_number = static_cast<uint16_t>(std::stoi(port));
    // Shows that the server answers before the signal; without this, the refusal checked at the
    // end would prove nothing.
    EXPECT_TRUE(velta::health_answers("127.0.0.1", port_number, "127.0.0.1:" + port, 2s));
    server->signal(SIGTERM);
    // The three checks follow the order of the shutdown: the signal (15 is SIGTERM) becomes a
    // quit, the loop stops, and the process ends with status 0.
    EXPECT_EQ(next_tray_line(*server), "tray quit on signal 15");
    EXPECT_EQ(next_tray_line(*server), "tray stopped");
    EXPECT_EQ(server->wait(15s), 0) << server->all_err();
    EXPECT_FALSE(velta::health_answers("127.0.0.1", port_number, "127.0.0.1:" + port, 2s));
}

TEST(ShellHost, AStartErrorIsPrintedAndEndsWithStatusOne) {
    Host host;
    // A port this test holds: the shell's probe finds no health answer there,
    // and its own server cannot bind.
    test_net::LoopbackSocket held;
    ASSERT_TRUE(held.ok());
    // Listening without accepting lets a probe connect and then hear nothing, so the shell takes
    // the port for one without a running copy and goes on to its own bind.
    ASSERT_EQ(::listen(held.fd(), 4), 0);
    const std::string port = std::to_string(held.port());
    auto shell = host.start(port);
    EXPECT_EQ(shell->wait(40s), 1);
    const std::string err = shell->all_err();
    // Only the prefix is compared, because the rest is the system's wording and differs between
    // platforms.
    EXPECT_TRUE(err.starts_with("listen 127.0.0.1:" + port + ": ")) << err;
    // The failure comes before the menu-bar loop, so there is neither a tray line nor an opened
    // page.
    EXPECT_EQ(shell->all_out().find("tray"), std::string::npos);
    EXPECT_EQ(host.opened(), "");
}

}  // namespace
}  // namespace shell_test
