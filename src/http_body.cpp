/*
 * Decodes a chunked body with a state machine whose position survives between calls, so the input
 * may be cut at any byte. Chunk data is taken in slices ahead of the switch, and framing bytes go
 * through the switch one by one. A chunk runs through size, size_lf, data, data_cr and data_lf,
 * then back to size; a zero size leads to the trailer and from there to done. A failure is kept in
 * failed_, and later calls return it again without consuming input.
 */
#include "http_body.hpp"

#include "http_headers.hpp"
#include "text.hpp"

#include <algorithm>

namespace velta::http {
namespace {

// Controls other than HTAB never appear in chunk extensions or trailer fields.
bool is_control(char ch) {
    // The cast keeps bytes above 0x7f from comparing as negative where char is signed, so they
    // pass.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

}  // namespace

ChunkedDecoder::State ChunkedDecoder::feed(std::string_view in, size_t& used, std::string* out) {
    used = 0;
    if (failed_ != State::need_more)
        return failed_;
    while (used < in.size()) {
        if (step_ == Step::done)
            return State::done;
        if (step_ == Step::data) {
            // The minimum is taken in 64 bits, so a chunk larger than size_t can hold is not
            // truncated. At least one byte is taken, since this step is entered with a nonzero
            // chunk_.
            auto n = static_cast<size_t>(std::min<uint64_t>(chunk_, in.size() - used));
            if (out)
                out->append(in.substr(used, n));
            used += n;
            chunk_ -= n;
            decoded_ += n;
            if (chunk_ == 0)
                step_ = Step::data_cr;
            continue;
        }
        const char c = in[used++];
        switch (step_) {
            case Step::size: {
                if (++line_ > line_limit_)
                    return fail(State::bad);
                int v = hex_digit_value(c);
                if (v >= 0) {
                    ++digits_;
                    // A size past the limit is refused as it grows, before it can overflow.
                    const uint64_t room = limit_ - decoded_;
                    // With 100 bytes of room, room / 16 is 6. Size 64 passes as 6 * 16 + 4 = 100,
                    // 65 fails the second test at 101, and 70 fails here when its 0 arrives,
                    // because 7 is above 6.
                    if (chunk_ > room / 16)
                        return fail(State::too_large);
                    chunk_ = chunk_ * 16 + static_cast<uint64_t>(v);
                    if (chunk_ > room)
                        return fail(State::too_large);
                    break;
                }
                // A digit must come first, so an empty size line or a leading ';' is refused.
                if (digits_ == 0)
                    return fail(State::bad);
                if (c == '\r')
                    step_ = Step::size_lf;
                else if (c == ';' || c == ' ' || c == '\t')
                    step_ = Step::ext;
                else
                    return fail(State::bad);
                break;
            }
            case Step::ext:
                // Extensions are ignored; only their line is checked (RFC 9112 §7.1.1).
                if (++line_ > line_limit_ || (c != '\r' && is_control(c)))
                    return fail(State::bad);
                if (c == '\r')
                    step_ = Step::size_lf;
                break;
            case Step::size_lf:
                if (c != '\n')
                    return fail(State::bad);
                step_ = chunk_ == 0 ? Step::trailer : Step::data;
                // Cleared here so that the trailer starts its own count. trailer_lf leaves it
                // alone, which makes the limit cover the trailer section as a whole.
                line_ = 0;
                digits_ = 0;
                break;
            case Step::data_cr:
                if (c != '\r')
                    return fail(State::bad);
                step_ = Step::data_lf;
                break;
            case Step::data_lf:
                if (c != '\n')
                    return fail(State::bad);
                step_ = Step::size;
                break;
            case Step::trailer:
                // Trailer fields are checked for shape and dropped (RFC 9112 §7.1.2).
                if (++line_ > line_limit_)
                    return fail(State::bad);
                if (c == '\r') {
                    // An empty line ends the body; a line with content must have had a colon.
                    if (trailer_line_ > 0 && !trailer_colon_)
                        return fail(State::bad);
                    step_ = Step::trailer_lf;
                } else if (c == ':') {
                    // A colon in first place would mean an empty field name; later colons belong
                    // to the value.
                    if (trailer_line_ == 0 && !trailer_colon_)
                        return fail(State::bad);
                    trailer_colon_ = true;
                    ++trailer_line_;
                } else if (is_control(c) || (!trailer_colon_ && !is_tchar(c))) {
                    return fail(State::bad);
                } else {
                    ++trailer_line_;
                }
                break;
            case Step::trailer_lf:
                if (c != '\n')
                    return fail(State::bad);
                if (trailer_line_ == 0) {
                    step_ = Step::done;
                    return State::done;
                }
                trailer_line_ = 0;
                trailer_colon_ = false;
                step_ = Step::trailer;
                break;
            // Both steps are dealt with before the switch.
            case Step::data:
            case Step::done:
                break;
        }
    }
    return step_ == Step::done ? State::done : State::need_more;
}

}  // namespace velta::http
