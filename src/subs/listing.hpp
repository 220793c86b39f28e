// The subtitles a player is offered for one video: its sidecars and the
// embedded text streams already extracted, with stable ids and labels in the
// player's interface language.
#pragma once

#include "media_file.hpp"
#include "probe_parse.hpp"
#include "subs/sidecars.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velta::subs {

struct ListedSubtitle {
    std::string id;        // "s-<file id>-<n>" or "e-<file id>-<stream index>"
    std::string language;  // two-letter code, "und" when unknown
    std::string label;     // "Русский (надписи, SDH)", "Субтитры 2"
    std::optional<std::string> title;  // an embedded stream's own title
};

std::string sidecar_sub_id(std::string_view file_id, int64_t n);
std::string embedded_sub_id(std::string_view file_id, uint32_t stream_index);

// The sidecars in `n` order, then every text stream whose index is in
// `extracted`. Listed first: entries in the interface language, then the
// other languages in the order they first appear (entries without a language
// as one language); within each, non-forced before forced, then as found.
std::vector<ListedSubtitle> subtitles_for(std::string_view file_id,
                                          const std::vector<Sidecar>& sidecars,
                                          const std::vector<SubtitleStream>& streams,
                                          const std::set<uint32_t>& extracted,
                                          std::string_view interface_language);

enum class SubSource { sidecar, embedded };
struct SubId {
    SubSource source = SubSource::sidecar;
    std::string file_id;  // 16 lower-case hex digits
    uint32_t number = 0;  // sidecar n or stream index
    bool operator==(const SubId&) const = default;
};

// "s-" or "e-", 16 lower-case hex digits, "-", 1 to 4 ASCII digits; anything
// else is nothing. Ids come from requests: nothing else is let through.
std::optional<SubId> parse_sub_id(std::string_view id);

// file id "." size "." mtime: the name one file's extracted streams are kept under.
std::string pass_name(const MediaFile& file);

}  // namespace velta::subs
