/*
 * Manages the property list that makes macOS start this program at login. The file itself is the
 * only state: toggle_launch_agent() removes it or writes it, and launch_agent_present() then reads
 * the outcome back from the disk. File errors are not thrown but show up as the file being absent
 * or still there.
 */
#include "launch_agent.hpp"

#include <velta_base/ascii.hpp>

#include <cstdio>
#include <memory>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <climits>
#include <cstdlib>
#include <vector>
#else
#include <unistd.h>
#endif

namespace velta {

namespace fs = std::filesystem;

std::optional<fs::path> launch_agent_path(const std::optional<std::string>& home) {
    // Blank text is refused too, since it would yield a path that is not under a real home folder.
    if (!home || trim_ascii(*home).empty())
        return std::nullopt;
    return fs::path(*home) / "Library" / "LaunchAgents" /
           (std::string(kLaunchAgentLabel) + ".plist");
}

// Works in one pass over the input, so the ampersands it adds are not escaped again.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string launch_agent_plist(std::string_view executable, std::string_view log_path) {
    // Both paths are escaped because a folder name may hold an ampersand or an angle bracket,
    // which would break the XML.
    const std::string exe = xml_escape(executable);
    const std::string log = xml_escape(log_path);
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out +=
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\">\n";
    out += "<dict>\n";
    out += "<key>Label</key>\n";
    out += "<string>" + std::string(kLaunchAgentLabel) + "</string>\n";
    out += "<key>ProgramArguments</key>\n";
    out += "<array>\n";
    out += "<string>" + exe + "</string>\n";
    out += "</array>\n";
    out += "<key>RunAtLoad</key>\n";
    out += "<true/>\n";
    // With this set to false, launchd does not start the program again after it exits.
    out += "<key>KeepAlive</key>\n";
    out += "<false/>\n";
    out += "<key>StandardOutPath</key>\n";
    out += "<string>" + log + "</string>\n";
    out += "<key>StandardErrorPath</key>\n";
    out += "<string>" + log + "</string>\n";
    out += "</dict>\n";
    out += "</plist>\n";
    return out;
}

bool launch_agent_present(const std::optional<fs::path>& agent) {
    // is_regular_file follows links, so a link to a regular file counts as present and a dangling
    // one does not.
    std::error_code ec;
    return agent && fs::is_regular_file(*agent, ec);
}

namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writes the whole text or removes what was written.
bool write_file(const fs::path& path, const std::string& text) {
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
    if (!f)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    // Closing flushes buffered data, so its failure counts as a failed write. It stands left of
    // the && so that it runs even after a short write, and release() keeps the deleter from
    // closing the file twice.
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    return ok;
}

}  // namespace

bool toggle_launch_agent(const std::optional<fs::path>& agent,
                         const std::optional<std::string>& executable, const fs::path& data_dir) {
    if (!agent || !executable)
        return launch_agent_present(agent);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing and is
    // removed rather than written through.
    if (fs::exists(fs::symlink_status(*agent, ec))) {
        fs::remove(*agent, ec);
        // Still true if the removal failed and a regular file remains.
        return launch_agent_present(agent);
    }
    fs::create_directories(agent->parent_path(), ec);
    if (!fs::is_directory(agent->parent_path(), ec))
        return false;
    fs::create_directories(data_dir, ec);  // the log can wait for it
    const std::string log = (data_dir / "velta-home.log").string();
    // The result is not needed here: a partly written file is removed by write_file, and the check
    // below reports what is on the disk.
    write_file(*agent, launch_agent_plist(*executable, log));
    return launch_agent_present(agent);
}

std::optional<std::string> own_executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // This first call, with no buffer, only stores the needed size for the second.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0)
        return std::nullopt;
    char resolved[PATH_MAX];
    // The path reported by the system may contain links or relative parts; realpath turns it into
    // an absolute one without them.
    if (::realpath(buf.data(), resolved) == nullptr)
        return std::nullopt;
    return std::string(resolved);
#else
    std::error_code ec;
    // On Linux this link points to the running executable; where it cannot be read, the answer is
    // nothing.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return std::nullopt;
    return exe.string();
#endif
}

}  // namespace velta
