// The Linux service and container files against this build: the unit passes
// systemd's own check, its user is the one the sysusers file creates, and the
// container's run stage installs every library the program links.
#include "run_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace packaging_test {
namespace {

namespace fs = std::filesystem;
using velta_test::run_process;

const fs::path kPackaging = fs::path(VELTA_SOURCE_DIR) / "packaging";
const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed search
// or comparison in the calling test.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tries four fixed directories in order and gives the first executable match, without looking at
// the caller's PATH. The tests use an empty result to skip or cut short what the machine cannot
// run.
std::optional<std::string> program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0)
            return p.string();
    }
    return std::nullopt;
}

TEST(Packaging, TheSystemdUnitVerifiesAndRunsAsTheSysusersUser) {
    auto analyze = program("systemd-analyze");
    if (!analyze)
        GTEST_SKIP() << "systemd-analyze is not installed";
    test_fs::TempDir tmp;
    // The unit as installed, with ExecStart naming this build's binary, which
    // systemd-analyze requires to exist.
    std::string unit = read_file(kPackaging / "velta-home.service");
    const std::string installed = "ExecStart=/usr/local/bin/velta-home ";
    // Must hold before the replace below, which throws when given npos as its position.
    ASSERT_NE(unit.find(installed), std::string::npos);
    unit.replace(unit.find(installed), installed.size(),
                 std::string("ExecStart=") + VELTA_BINARY + " ");
    const fs::path copy = tmp.path() / "velta-home.service";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // copy before systemd-analyze reads it.
    std::ofstream(copy) << unit;

    auto r = run_process({*analyze, "verify", copy.string()}, kEnv, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Unknown keys and bad values are only warnings, named after the file.
    EXPECT_EQ((r.out + r.err).find("velta-home.service"), std::string::npos) << r.out << r.err;

    // The match keeps iterators into unit, so unit must stay alive and unchanged until the last
    // line of the test reads user[1].
    std::smatch user;
    ASSERT_TRUE(std::regex_search(unit, user, std::regex("\nUser=([^\n]+)\n")));
    auto sysusers = program("systemd-sysusers");
    if (!sysusers)
        return;
    // With --root, systemd-sysusers writes its passwd under the temporary directory, so the host's
    // accounts are left alone.
    fs::create_directories(tmp.path() / "root/etc");
    auto made = run_process({*sysusers, "--root=" + (tmp.path() / "root").string(),
                             (kPackaging / "velta-home.sysusers").string()},
                            kEnv);
    ASSERT_EQ(made.status, 0) << made.err;
    // The user must be the first entry in the new passwd, and the ":x:" after it rules out a
    // longer name that merely begins the same way.
    EXPECT_TRUE(read_file(tmp.path() / "root/etc/passwd").starts_with(user[1].str() + ":x:"));
}

// Debian packages holding the shared libraries `binary` needs directly.
std::set<std::string> packages_linked_by(const std::string& binary) {
    std::set<std::string> packages;
    auto ldd = run_process({"/usr/bin/ldd", binary}, kEnv);
    std::istringstream lines(ldd.out);
    std::string line;
    static const std::regex entry(R"(^\s*(\S+) => (/\S+) )");
    // ldd also lists libraries needed by other libraries. Looking for the bracketed name in the
    // dynamic section keeps the direct ones.
    auto needed = run_process({"/usr/bin/readelf", "-d", binary}, kEnv).out;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, entry) ||
            needed.find("[" + m[1].str() + "]") == std::string::npos)
            continue;
        std::string path = fs::canonical(m[2].str()).string();
        auto owner = run_process({"/usr/bin/dpkg", "-S", path}, kEnv);
        // dpkg knows a file by the path its package recorded, so /usr/lib/x may be registered as
        // /lib/x; substr(4) drops the "/usr".
        if (owner.status != 0 && path.starts_with("/usr/"))  // merged /usr
            owner = run_process({"/usr/bin/dpkg", "-S", path.substr(4)}, kEnv);
        EXPECT_EQ(owner.status, 0) << "no package holds " << path;
        // dpkg -S prints something like "libfoo1:amd64: /path", so cutting at the first colon
        // leaves the bare package name.
        packages.insert(owner.out.substr(0, owner.out.find(':')));
    }
    return packages;
}

TEST(Packaging, TheContainerRunStageInstallsEveryLibraryTheProgramLinks) {
    if (!program("dpkg") || !program("readelf"))
        GTEST_SKIP() << "not a Debian system with binutils";
    const std::string dockerfile = read_file(kPackaging / "Dockerfile");
    const auto last_from = dockerfile.rfind("\nFROM ");
    ASSERT_NE(last_from, std::string::npos);
    // Text from the last FROM onward, so a package installed in an earlier build stage does not
    // count.
    const std::string run_stage = dockerfile.substr(last_from);
    std::set<std::string> words;
    std::istringstream tokens(run_stage);
    for (std::string w; tokens >> w;)
        words.insert(w);

    std::set<std::string> wanted = packages_linked_by(VELTA_BINARY);
    // In every Debian image, and the sanitizers of this test build.
    for (const char* base : {"libc6", "libgcc-s1", "libstdc++6", "libasan8", "libubsan1"})
        wanted.erase(base);
    wanted.insert("ffmpeg");
    // Ffmpeg plus at least three linked libraries. Without this, an empty ldd result would leave
    // little to check and the loop would pass.
    ASSERT_GT(wanted.size(), 3u);
    for (const auto& package : wanted)
        EXPECT_TRUE(words.count(package)) << package << " is not installed by the run stage";
    EXPECT_TRUE(run_stage.find("--healthcheck") != std::string::npos);
    EXPECT_TRUE(std::regex_search(run_stage, std::regex("\nUSER (?!root)\\w+")));
}

}  // namespace
}  // namespace packaging_test
