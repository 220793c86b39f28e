// Big-endian reads and checked offsets over byte buffers, shared by the
// container parsers of this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform_media/keyframes.hpp"

namespace platform_media::keyframes_detail {

// a + b, or nothing on overflow.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::nullopt;
    return sum;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// True when `len` bytes from `pos` lie inside `bytes`.
inline bool fits(ByteView bytes, std::size_t pos, std::size_t len) {
    return pos <= bytes.size() && len <= bytes.size() - pos;
}

// `len` (at most 8) big-endian bytes from `pos`; the caller checks `fits`.
inline std::uint64_t be_uint(ByteView bytes, std::size_t pos, std::size_t len) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i)
        v = (v << 8) | bytes[pos + i];
    return v;
}

inline std::optional<std::uint32_t> be_u32(ByteView bytes, std::size_t pos) {
    if (!fits(bytes, pos, 4))
        return std::nullopt;
    return static_cast<std::uint32_t>(be_uint(bytes, pos, 4));
}

inline std::optional<std::uint64_t> be_u64(ByteView bytes, std::size_t pos) {
    if (!fits(bytes, pos, 8))
        return std::nullopt;
    return be_uint(bytes, pos, 8);
}

// Calls fn(elem, offset, body) for each element laid end to end in `bytes`
// (a master element's body) whose body fits wholly in it; stops at the first
// malformed, unknown-size or overlong one, or when fn returns false.
template <class F>
void for_each_ebml_child(ByteView bytes, F&& fn) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto elem = read_ebml_elem(bytes, pos);
        if (!elem || !elem->size_known)
            return;
        const std::size_t body_at = pos + elem->header_len;
        if (elem->size > bytes.size() - body_at)
            return;
        const auto len = static_cast<std::size_t>(elem->size);
        if (!fn(*elem, pos, bytes.subspan(body_at, len)))
            return;
        pos = body_at + len;
    }
}

// An EBML unsigned integer body (0 to 8 bytes).
inline std::optional<std::uint64_t> ebml_uint(ByteView body) {
    if (body.size() > 8)
        return std::nullopt;
    return be_uint(body, 0, body.size());
}

}  // namespace platform_media::keyframes_detail
