/*
 * Decides which subtitle files belong to a video and reads language, forced and SDH marks from
 * their names. sidecars_of matches each candidate by its folder or file name and hands the rest of
 * the name, as a tag, to read_tag, which splits it into tokens and looks languages up through
 * language_code in the shared table. Names are lower-cased before they are compared, so codes and
 * aliases in the table must be written in lower case. path_inside stands apart from this and only
 * compares paths.
 */
#include "subs/sidecars.hpp"

#include "text.hpp"

#include <algorithm>

namespace velta::subs {
namespace fs = std::filesystem;

std::string_view sidecar_kind_text(SidecarKind kind) {
    switch (kind) {
        case SidecarKind::Srt:
            return "srt";
        case SidecarKind::Ass:
            return "ass";
        case SidecarKind::Vtt:
            return "vtt";
    }
    // Reached only by a value outside the enumerators.
    return "srt";
}

// "ssa" is refused although sidecar_kind_of takes the .ssa extension: that extension maps to Ass,
// whose text is "ass".
std::optional<SidecarKind> parse_sidecar_kind(std::string_view text) {
    if (text == "srt")
        return SidecarKind::Srt;
    if (text == "ass")
        return SidecarKind::Ass;
    if (text == "vtt")
        return SidecarKind::Vtt;
    return std::nullopt;
}

std::optional<SidecarKind> sidecar_kind_of(const fs::path& file) {
    auto ext = to_lower(file.extension().string());
    if (ext == ".srt")
        return SidecarKind::Srt;
    if (ext == ".ass" || ext == ".ssa")
        return SidecarKind::Ass;
    if (ext == ".vtt")
        return SidecarKind::Vtt;
    return std::nullopt;
}

// Aliases include the Russian and Ukrainian names and short forms people put
// in file names ("рус", "укр", "англ").
const std::vector<Language>& languages() {
    // Built once, on first use, and never changed, so references to it and views of its texts stay
    // valid while the program runs. Lookup takes the first match in table order, so an alias
    // placed in two rows would resolve to the earlier one.
    static const std::vector<Language> table = {
        {"ru", "Русский", {"rus", "russian", "русский", "рус", "русские", "русская", "російська"}},
        {"en",
         "English",
         {"eng", "english", "англ", "английский", "английские", "английская", "англійська",
          "англійські"}},
        {"uk",
         "Українська",
         {"ukr", "ukrainian", "українська", "укр", "українські", "украинский", "украинские",
          "украинская"}},
        {"be",
         "Беларуская",
         {"bel", "belarusian", "беларуская", "бел", "белорусский", "білоруська"}},
        {"de", "Deutsch", {"ger", "deu", "german", "deutsch", "нем", "немецкий", "німецька"}},
        {"fr",
         "Français",
         {"fre", "fra", "french", "français", "francais", "фр", "французский", "французька"}},
        {"es",
         "Español",
         {"spa", "spanish", "español", "espanol", "исп", "испанский", "іспанська"}},
        {"it", "Italiano", {"ita", "italian", "italiano", "итальянский", "італійська"}},
        {"pt", "Português", {"por", "portuguese", "português", "portugues"}},
        {"pl", "Polski", {"pol", "polish", "polski", "польский", "польська"}},
        {"cs", "Čeština", {"cze", "ces", "czech"}},
        {"sk", "Slovenčina", {"slo", "slk", "slovak"}},
        {"bg", "Български", {"bul", "bulgarian"}},
        {"sr", "Српски", {"srp", "serbian"}},
        {"hr", "Hrvatski", {"hrv", "croatian"}},
        {"sl", "Slovenščina", {"slv", "slovenian"}},
        {"lt", "Lietuvių", {"lit", "lithuanian"}},
        {"lv", "Latviešu", {"lav", "latvian"}},
        {"et", "Eesti", {"est", "estonian"}},
        {"fi", "Suomi", {"fin", "finnish", "suomi"}},
        {"sv", "Svenska", {"swe", "swedish", "svenska"}},
        {"no", "Norsk", {"nor", "nob", "nno", "norwegian", "norsk"}},
        {"da", "Dansk", {"dan", "danish", "dansk"}},
        {"nl", "Nederlands", {"dut", "nld", "dutch", "nederlands"}},
        {"el", "Ελληνικά", {"gre", "ell", "greek"}},
        {"tr", "Türkçe", {"tur", "turkish"}},
        {"hu", "Magyar", {"hun", "hungarian", "magyar"}},
        {"ro", "Română", {"rum", "ron", "romanian"}},
        {"he", "עברית", {"heb", "hebrew"}},
        {"ar", "العربية", {"ara", "arabic"}},
        {"fa", "فارسی", {"per", "fas", "persian", "farsi"}},
        {"hi", "हिन्दी", {"hin", "hindi"}},
        {"zh", "中文", {"chi", "zho", "chinese", "китайский", "китайська"}},
        {"ja", "日本語", {"jpn", "japanese", "яп", "японский", "японська"}},
        {"ko", "한국어", {"kor", "korean", "корейский", "корейська"}},
        {"th", "ไทย", {"tha", "thai"}},
        {"vi", "Tiếng Việt", {"vie", "vietnamese"}},
        {"id", "Bahasa Indonesia", {"ind", "indonesian"}},
        {"kk", "Қазақ тілі", {"kaz", "kazakh"}},
        {"ka", "ქართული", {"geo", "kat", "georgian"}},
        {"hy", "Հայերեն", {"arm", "hye", "armenian"}},
        {"az", "Azərbaycan", {"aze", "azerbaijani"}},
        {"uz", "Oʻzbek", {"uzb", "uzbek"}},
    };
    return table;
}

namespace {

std::optional<std::string> exact_code(std::string_view lower) {
    for (const auto& lang : languages()) {
        if (lower == lang.code)
            return std::string(lang.code);
        for (auto alias : lang.aliases)
            if (lower == alias)
                return std::string(lang.code);
    }
    return std::nullopt;
}

bool is_token_break(char c) {
    // The range from tab to carriage return covers the ASCII control whitespace. Testing single
    // bytes does not split Cyrillic or other UTF-8 letters, since no byte of a multi-byte
    // character equals an ASCII one.
    return c == ' ' || (c >= '\t' && c <= '\r') || c == '(' || c == ')' || c == '-' || c == '.' ||
           c == '[' || c == ']' || c == '_';
}

// Language, forced and SDH marks read from a tag text such as "rus.forced".
void read_tag(std::string_view tag, Sidecar& out) {
    size_t i = 0;
    while (i < tag.size()) {
        while (i < tag.size() && is_token_break(tag[i]))
            ++i;
        size_t start = i;
        while (i < tag.size() && !is_token_break(tag[i]))
            ++i;
        auto token = tag.substr(start, i - start);
        // Happens only when the tag ends in break characters; `i` is then at the end and the loop
        // stops.
        if (token.empty())
            continue;
        // Marks are tested before languages, so "hi" means SDH here, although language_code alone
        // would give Hindi. Unknown tokens such as "2" are passed over, and of several languages
        // the last wins: "rus.eng" gives "en".
        if (token == "forced" || token == "надписи" || token == "написи")
            out.forced = true;
        else if (token == "sdh" || token == "hi" || token == "cc")
            out.sdh = true;
        else if (auto code = language_code(token))
            out.lang = std::move(code);
    }
}

// Drops only the last extension: "Film.2020.mkv" gives "film.2020".
std::string stem_of(const fs::path& p) {
    return to_lower(p.stem().string());
}

// The text without its last extension ("en.forced.srt" gives "en.forced").
std::string_view without_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // A name whose only dot comes first is kept whole, and so is one without a dot. For "film.srt"
    // beside "film.mkv" the tag is just "srt", which matches no mark or language.
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::optional<std::string> language_code(std::string_view tag) {
    auto text = to_lower(trim(tag));
    if (text.empty())
        return std::nullopt;
    // The whole text is tried before its first part, so an alias containing a dash or underscore
    // would still be found.
    if (auto code = exact_code(text))
        return code;
    auto cut = text.find_first_of("-_");
    // "pt-BR" arrives here as "pt-br" and is looked up as "pt". A text that starts with the
    // separator leaves an empty part, which matches nothing.
    if (cut != std::string::npos)
        return exact_code(std::string_view(text).substr(0, cut));
    return std::nullopt;
}

std::vector<Sidecar> sidecars_of(const fs::path& video, std::vector<SidecarCandidate> candidates,
                                 const std::vector<fs::path>& other_videos) {
    const std::string stem = stem_of(video);
    std::vector<std::string> other_stems;
    for (const auto& other : other_videos) {
        auto s = stem_of(other);
        // Another video with the same stem, such as "film.mp4" beside "film.mkv", is left out, so
        // both get the same sidecars instead of shutting each other out.
        if (s != stem && std::find(other_stems.begin(), other_stems.end(), s) == other_stems.end())
            other_stems.push_back(std::move(s));
    }
    // Sorting makes the numbers independent of the order in which the candidates were collected.
    // The comparison is bytewise, so "10_x.srt" comes before "2_x.srt".
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.rel.generic_string() < b.rel.generic_string();
    });

    std::vector<Sidecar> out;
    for (const auto& c : candidates) {
        auto kind = sidecar_kind_of(c.rel);
        if (!kind)
            continue;
        const std::string name = to_lower(c.rel.filename().string());
        std::string tag;
        const fs::path dir = c.rel.parent_path();
        // For the video "Movies/film.mkv", "Movies/Subs/film/2_English.srt" is two folders down.
        // The second condition matters at the top of the media root, where the parent of an empty
        // path is again empty: without it "Subs/x.srt" beside "film.mkv" would count as two down.
        const bool two_down = dir.parent_path().parent_path() == video.parent_path() &&
                              dir.parent_path() != video.parent_path();
        const std::string dir_name = two_down ? to_lower(dir.filename().string()) : "";
        if (two_down && dir_name == stem) {
            // "Subs/<stem>/2_English.srt": the folder names the video, whatever
            // the file is called and however many videos the folder holds.
            tag = name.starts_with(stem + ".") ? name.substr(stem.size() + 1) : name;
        } else if (two_down && std::find(other_stems.begin(), other_stems.end(), dir_name) !=
                                   other_stems.end()) {
            continue;  // the folder of another video
        } else if (name.starts_with(stem + ".")) {
            // With the videos "film" and "film.2", the file "film.2.en.srt" begins with both
            // stems; the longer one owns it, so it is skipped when "film" is asked about.
            bool longer_owner = std::any_of(
                other_stems.begin(), other_stems.end(),
                [&](const auto& s) { return s.size() > stem.size() && name.starts_with(s + "."); });
            if (longer_owner)
                continue;
            tag = name.substr(stem.size() + 1);
        } else if (other_videos.empty() && c.rel.parent_path() != video.parent_path()) {
            // When the folder has no other video, a file in a sub-folder needs no matching name,
            // so "Subs/English.srt" is taken and its whole name read as the tag. A file right
            // beside the video must still begin with the stem.
            tag = name;
        } else {
            continue;
        }
        Sidecar s;
        // Counts accepted files only, so skipped candidates leave no gaps in the numbers.
        s.n = static_cast<int64_t>(out.size());
        s.rel = c.rel.generic_string();
        s.size = c.size;
        s.mtime = c.mtime;
        s.kind = *kind;
        // The tag still ends in the subtitle extension, which is cut off first: "en.forced.srt" is
        // read as "en.forced".
        read_tag(without_extension(tag), s);
        out.push_back(std::move(s));
    }
    return out;
}

// Whole components are compared, so "/media2/a" is not inside "/media". Neither ".." nor symbolic
// links are resolved: both paths must come in the same normalised form. An empty root contains
// every path.
bool path_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // std::filesystem yields a trailing slash as an empty last component; compared like the
        // others, it would make "/media/" reject "/media/a".
        if (r->empty() && std::next(r) == root.end())
            break;  // a trailing "/" on the root
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

}  // namespace velta::subs
