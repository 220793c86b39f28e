/*
 * Builds the subtitle menu of one video, and makes and reads back the ids its entries carry.
 * subtitles_for gathers sidecars and extracted streams into one vector, sorts keys that point into
 * it, and only then writes the labels, so their numbering follows the final order. parse_sub_id
 * splits an id into the parts that the two id builders join. No state is kept between calls.
 */
#include "subs/listing.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace velta::subs {
namespace {

struct Words {
    std::string_view forced;
    std::string_view generic;
};

// An empty `pref` equals none of the literals, so an unrecognised interface language gets the
// Russian words, as does a recognised one without its own pair, such as "de".
Words words_for(const std::optional<std::string>& pref) {
    if (pref == "uk")
        return {"написи", "Субтитри"};
    if (pref == "be")
        return {"надпісы", "Субтытры"};
    if (pref == "en")
        return {"forced", "Subtitles"};
    return {"надписи", "Субтитры"};
}

std::string_view native_name(std::string_view code) {
    for (const auto& l : languages())
        if (l.code == code)
            return l.name;
    return {};
}

struct Entry {
    std::string id;
    std::optional<std::string> lang;
    bool forced = false;
    bool sdh = false;
    std::optional<std::string> title;
};

// True for an empty text, so parse_sub_id checks the length as well.
bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string sidecar_sub_id(std::string_view file_id, int64_t n) {
    return "s-" + std::string(file_id) + "-" + std::to_string(n);
}

std::string embedded_sub_id(std::string_view file_id, uint32_t stream_index) {
    return "e-" + std::string(file_id) + "-" + std::to_string(stream_index);
}

std::vector<ListedSubtitle> subtitles_for(std::string_view file_id,
                                          const std::vector<Sidecar>& sidecars,
                                          const std::vector<SubtitleStream>& streams,
                                          const std::set<uint32_t>& extracted,
                                          std::string_view interface_language) {
    const auto pref = language_code(interface_language);
    const Words words = words_for(pref);

    std::vector<Entry> entries;
    std::vector<Sidecar> ordered = sidecars;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Sidecar& a, const Sidecar& b) { return a.n < b.n; });
    for (const auto& s : ordered)
        entries.push_back({sidecar_sub_id(file_id, s.n), s.lang, s.forced, s.sdh, std::nullopt});
    for (const auto& s : streams) {
        if (!s.text || !extracted.contains(s.index))
            continue;
        // The stream's tag goes through language_code so that "rus" becomes "ru" and groups with
        // Russian sidecars; an unrecognised tag counts as no language.
        entries.push_back({embedded_sub_id(file_id, s.index),
                           s.lang ? language_code(*s.lang) : std::nullopt, s.forced,
                           s.hearing_impaired, s.title});
    }

    // Sort key: the language group, forced last, then the position found.
    std::vector<std::tuple<long, int, size_t>> keys;
    for (size_t i = 0; i < entries.size(); ++i) {
        // -1 sorts before every index, which puts the interface language on top. Without the
        // `!pref` test, entries with no language would equal an empty `pref` and all move to the
        // front.
        long group = -1;
        if (!pref || entries[i].lang != pref) {
            size_t first = i;
            // The group is the index of the first entry with the same language. With `pref` "ru"
            // and entries en, ru, de, en the groups are 0, -1, 2, 0, so the list reads ru, en, en,
            // de.
            for (size_t k = 0; k < i; ++k) {
                if (entries[k].lang == entries[i].lang) {
                    first = k;
                    break;
                }
            }
            group = static_cast<long>(first);
        }
        keys.emplace_back(group, entries[i].forced ? 1 : 0, i);
    }
    // The index makes each key unique, so a plain sort gives one fixed order.
    std::sort(keys.begin(), keys.end());

    std::vector<ListedSubtitle> out;
    int unnamed = 0;
    for (const auto& key : keys) {
        Entry& e = entries[std::get<2>(key)];
        std::string label;
        std::string_view name = e.lang ? native_name(*e.lang) : std::string_view();
        // The counter moves only for entries without a known name: two of them among named ones
        // become "Subtitles 1" and "Subtitles 2".
        if (!name.empty())
            label = std::string(name);
        else
            label = std::string(words.generic) + " " + std::to_string(++unnamed);
        std::vector<std::string_view> marks;
        if (e.forced)
            marks.push_back(words.forced);
        if (e.sdh)
            marks.push_back("SDH");
        if (!marks.empty()) {
            label += " (";
            for (size_t m = 0; m < marks.size(); ++m)
                label += (m ? ", " : "") + std::string(marks[m]);
            label += ")";
        }
        out.push_back(
            {std::move(e.id), e.lang.value_or("und"), std::move(label), std::move(e.title)});
    }
    return out;
}

std::optional<SubId> parse_sub_id(std::string_view id) {
    const auto dash = id.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view prefix = id.substr(0, dash);
    SubId out;
    if (prefix == "s")
        out.source = SubSource::sidecar;
    else if (prefix == "e")
        out.source = SubSource::embedded;
    else
        return std::nullopt;
    // Only the first two dashes split the id; a further one lands in `number` and fails the digit
    // test.
    const std::string_view rest = id.substr(dash + 1);
    const auto second = rest.find('-');
    if (second == std::string_view::npos)
        return std::nullopt;
    const std::string_view file_id = rest.substr(0, second);
    const std::string_view number = rest.substr(second + 1);
    if (file_id.size() != 16 || !is_lower_hex(file_id))
        return std::nullopt;
    if (number.empty() || number.size() > 4 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // At most four digits reach this call, so the value is 9999 or less and the conversion cannot
    // fail.
    std::from_chars(number.data(), number.data() + number.size(), out.number);
    out.file_id = std::string(file_id);
    return out;
}

// A changed size or mtime gives a new name, so streams extracted from the earlier content are not
// found under it.
std::string pass_name(const MediaFile& file) {
    return file.id + "." + std::to_string(file.size) + "." + std::to_string(file.mtime);
}

}  // namespace velta::subs
