/*
 * Turns subtitle bytes of unknown encoding into UTF-8 by a series of guesses, from the surest sign
 * to the weakest. A UTF-16 byte order mark decides at once, then valid or nearly valid UTF-8 is
 * accepted, and what remains is taken as Latin-1 or CP1251 by its share of ASCII letters. The
 * order matters, because almost any bytes can be read in a single-byte charset.
 */
#include "subs/decode.hpp"

#include <velta_base/utf8.hpp>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace velta::subs {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

struct IconvClose {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using Converter = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

// `bytes` in `charset` as UTF-8. A sequence the charset does not define (an
// unassigned byte, a lone surrogate) becomes U+FFFD and `unit` bytes are
// skipped; an incomplete one at the end becomes one U+FFFD.
std::string convert(const char* charset, std::string_view bytes, size_t unit) {
    Converter cd(iconv_open("UTF-8", charset));
    if (cd.get() == reinterpret_cast<iconv_t>(-1))
        return std::string();  // every charset named here is in glibc
    std::string out;
    out.reserve(bytes.size() * 2);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char buf[4096];
    while (in_left > 0) {
        char* dst = buf;
        size_t dst_left = sizeof buf;
        // iconv advances `in` and `dst` even when it fails, so the output made before the error is
        // kept and `in` stops at the offending sequence. E2BIG only means `buf` is full, and the
        // loop goes on with an empty one.
        const size_t r = iconv(cd.get(), &in, &in_left, &dst, &dst_left);
        out.append(buf, static_cast<size_t>(dst - buf));
        if (r != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        out.append(kReplacement);
        if (errno == EINVAL)
            break;  // cut short at the end
        // The minimum keeps in_left from wrapping below zero when fewer than `unit` bytes remain.
        const size_t skip = std::min(unit, in_left);
        in += skip;
        in_left -= skip;
    }
    return out;
}

std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes)
        append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string_view without_mark(std::string_view text) {
    if (text.starts_with(kUtf8Mark))
        text.remove_prefix(kUtf8Mark.size());
    return text;
}

}  // namespace

std::string decode_to_utf8(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE"))
        return convert("UTF-16LE", bytes.substr(2), 2);
    if (bytes.starts_with("\xFE\xFF"))
        return convert("UTF-16BE", bytes.substr(2), 2);

    size_t chars = 0, replaced = 0;
    bool only_ascii_or_replaced = true;
    for (size_t i = 0; i < bytes.size(); ++chars) {
        const auto c = decode_utf8(bytes, i);
        if (!c.valid)
            ++replaced;
        else if (c.cp >= 0x80)
            only_ascii_or_replaced = false;
        i += c.len;
    }
    // Plain ASCII and empty input also end here.
    if (replaced == 0)
        return std::string(without_mark(bytes));
    // A few bad sequences are tolerated, 2 or one per 1000 characters: 2 in 900, 5 in 5000. At
    // least one valid non-ASCII character is required, since a short Latin-1 text with one accent
    // would pass on the count alone.
    if (!only_ascii_or_replaced && replaced <= std::max<size_t>(2, chars / 1000))
        return lenient_utf8(without_mark(bytes));

    size_t letters = 0, high = 0;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // Bytes from 192 up are the letters А to я in CP1251 and mostly accented letters in
        // Latin-1, so their share tells the two apart.
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
            ++letters;
        else if (b >= 192)
            ++high;
    }
    // "caf\xE9" has 3 letters and 1 high byte, and 3 >= 2 gives Latin-1. "Привет" in CP1251 has 0
    // letters and 6 high bytes, and 0 < 12 gives CP1251.
    if (letters >= 2 * high)
        return latin1(bytes);
    return convert("CP1251", bytes, 1);
}

}  // namespace velta::subs
