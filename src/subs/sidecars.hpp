// Subtitle files beside a video: which belong to it, with what language,
// forced and SDH marks; and the table of the 43 languages the server names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta::subs {

enum class SidecarKind { Srt, Ass, Vtt };

// "srt", "ass", "vtt": the text stored in the sidecars table.
std::string_view sidecar_kind_text(SidecarKind kind);
// Exactly those three texts; anything else is refused.
std::optional<SidecarKind> parse_sidecar_kind(std::string_view text);
// By extension, compared lower-case: .srt, .ass/.ssa, .vtt.
std::optional<SidecarKind> sidecar_kind_of(const std::filesystem::path& file);

struct Language {
    std::string_view code;  // two letters
    std::string_view name;  // native name, used in labels
    std::vector<std::string_view> aliases;
};
const std::vector<Language>& languages();

// A tag text ("rus", "pt-BR", "Русский") to its two-letter code.
std::optional<std::string> language_code(std::string_view tag);

struct SidecarCandidate {
    std::filesystem::path rel;  // relative to the media root, like the video's
    uint64_t size = 0;
    int64_t mtime = 0;
};

struct Sidecar {
    int64_t n = 0;
    std::string rel;
    uint64_t size = 0;
    int64_t mtime = 0;
    SidecarKind kind = SidecarKind::Srt;
    std::optional<std::string> lang;
    bool forced = false;
    bool sdh = false;
};

// The sidecars of `video` among the subtitle files of its folder and
// sub-folders, numbered from 0 in name order. `other_videos` are the other
// videos of the same folder. A file two folders down ("Subs/<stem>/x.srt")
// in a folder named after a video's stem belongs to that video only.
std::vector<Sidecar> sidecars_of(const std::filesystem::path& video,
                                 std::vector<SidecarCandidate> candidates,
                                 const std::vector<std::filesystem::path>& other_videos);

// True when `path` equals `root` or lies under it, compared component-wise.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace velta::subs
