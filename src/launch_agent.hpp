// "Start at login" on macOS: a per-user LaunchAgent property list that starts
// this executable, as a menu-bar application again, when the user logs in.
// Plain file work, so it builds and is tested on every platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velta {

// The agent's reverse-DNS label: the file's name and its "Label".
inline constexpr std::string_view kLaunchAgentLabel = "app.velta.home";

// `home` / "Library" / "LaunchAgents" / (label + ".plist"); nothing when
// `home` is unset or blank.
std::optional<std::filesystem::path> launch_agent_path(const std::optional<std::string>& home);

// XML text escaping of the five special characters (& < > " ').
std::string xml_escape(std::string_view text);

// The property list: one element per line, no indentation, a final newline.
// Standard output and error of the login-started copy go to `log_path`.
std::string launch_agent_plist(std::string_view executable, std::string_view log_path);

// Whether the agent file exists and is a regular file.
bool launch_agent_present(const std::optional<std::filesystem::path>& agent);

// Switches start at login: deletes the agent file when it exists; otherwise
// creates its folder (nothing is written if that fails) and the data folder
// (a failure is ignored), and writes the list for `executable` with its log
// in the data folder. Nothing changes without an agent path or an
// executable. Answers whether the agent file exists afterwards.
bool toggle_launch_agent(const std::optional<std::filesystem::path>& agent,
                         const std::optional<std::string>& executable,
                         const std::filesystem::path& data_dir);

// This process's executable, as an absolute path; nothing when unknown.
std::optional<std::string> own_executable_path();

}  // namespace velta
