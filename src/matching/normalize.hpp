// Text normalisation shared by path reading, name matching and identification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velta_base/utf8.hpp>

namespace velta {

// Lower case, ё to е (ë to e), canonical decomposition without combining marks,
// every run of non-letters and non-digits made one space, trimmed.
std::string normalize_name(std::string_view s);

// normalize_name plus title rules: a trailing article moves to the front
// ("Matrix, The" -> "the matrix"), "part/часть/chapter/глава N" and a final
// Roman numeral become Arabic digits ("rocky ii" -> "rocky 2").
std::string normalize_title(std::string_view s);

// Drops "the movie", "gekijouban", "gekijoban", "劇場版", "фильм", "кино",
// "кіно" standing as whole words; collapses spaces.
std::string bare(std::string_view s);

// (byte position, year) of every year 1900-2049 not glued to other digits
// and not followed by "x" ("1920x1080" has none).
std::vector<std::pair<std::size_t, std::uint16_t>> years_in(std::string_view s);
// years_in, with the 8-hex-digit checksums of release names («[2012ABCD]»)
// left out; positions are those of `s`.
std::vector<std::pair<std::size_t, std::uint16_t>> years_outside_checksums(std::string_view s);
// Whether `s` at `pos` holds a bracketed checksum: "[" + 8 hex digits + "]".
bool checksum_at(std::string_view s, std::size_t pos);

// Transliteration of a Latin-only name into Cyrillic ("brat" -> "брат").
std::string latin_to_cyrillic(std::string_view s);

}  // namespace velta
