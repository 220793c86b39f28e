/*
 * Decodes EBML element headers: an ID that keeps its length marker, then a size that loses it.
 * Each length is checked before its bytes are read. A header is accepted even when its body runs
 * past the buffer, so callers compare the size with what is left; read_ebml_body clips to it
 * instead.
 */
#include "byte_reader.hpp"

#include <bit>

namespace platform_media {

std::optional<EbmlElem> read_ebml_elem(ByteView bytes, std::size_t pos) {
    using keyframes_detail::be_uint;
    using keyframes_detail::fits;
    if (!fits(bytes, pos, 1))
        return std::nullopt;
    // The ID's length is the position of its first set bit (1 to 4 bytes).
    const std::uint8_t id0 = bytes[pos];
    // Below 0x10 the first set bit lies past the fourth place; 0x1C has three leading zeros, so
    // four bytes.
    if (id0 < 0x10)
        return std::nullopt;
    const auto id_len = static_cast<std::size_t>(std::countl_zero(id0)) + 1;
    if (!fits(bytes, pos, id_len + 1))
        return std::nullopt;
    EbmlElem elem;
    elem.id = static_cast<std::uint32_t>(be_uint(bytes, pos, id_len));

    // The size: 1 to 8 bytes, its length marker removed.
    const std::size_t size_at = pos + id_len;
    const std::uint8_t s0 = bytes[size_at];
    if (s0 == 0)
        return std::nullopt;
    const auto size_len = static_cast<std::size_t>(std::countl_zero(s0)) + 1;
    if (!fits(bytes, size_at, size_len))
        return std::nullopt;
    const std::uint64_t first_bits = s0 & (0xFFu >> size_len);
    std::uint64_t size = first_bits;
    for (std::size_t i = 1; i < size_len; ++i)
        size = (size << 8) | bytes[size_at + i];
    // All value bits set means unknown size: 0xFF gives 127, which equals (1 << 7) - 1, while 0x85
    // gives a size of 5.
    const std::uint64_t all_ones = (std::uint64_t{1} << (7 * size_len)) - 1;
    elem.size_known = size != all_ones;
    elem.size = size;
    elem.header_len = id_len + size_len;
    return elem;
}

std::optional<ByteView> read_ebml_body(ByteView bytes, std::uint32_t id) {
    auto elem = read_ebml_elem(bytes, 0);
    if (!elem || elem->id != id)
        return std::nullopt;
    ByteView rest = bytes.subspan(elem->header_len);
    if (elem->size_known && elem->size < rest.size())
        rest = rest.first(static_cast<std::size_t>(elem->size));
    return rest;
}

}  // namespace platform_media
