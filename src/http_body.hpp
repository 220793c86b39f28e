// Chunked request bodies (RFC 9112 §7.1), decoded from the bytes a socket
// delivered. No I/O, so the connection loop and the fuzzer run the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velta::http {

class ChunkedDecoder {
  public:
    enum class State { need_more, done, too_large, bad };

    // At most `limit` bytes of chunk data; chunk-size lines and the trailer
    // section each at most `line_limit` bytes.
    ChunkedDecoder(uint64_t limit, size_t line_limit) : limit_(limit), line_limit_(line_limit) {}

    // Consumes a prefix of `in` (`used` bytes), appending chunk data to `out`
    // (discarded when null). After done, the rest of `in` is the next request.
    State feed(std::string_view in, size_t& used, std::string* out);

    uint64_t decoded() const { return decoded_; }

  private:
    enum class Step { size, ext, size_lf, data, data_cr, data_lf, trailer, trailer_lf, done };
    State fail(State s) {
        failed_ = s;
        return s;
    }

    uint64_t limit_;
    size_t line_limit_;
    Step step_ = Step::size;
    State failed_ = State::need_more;
    uint64_t chunk_ = 0;       // size of the current chunk; then what is left of it
    size_t digits_ = 0;        // hex digits of the current size line
    size_t line_ = 0;          // bytes of the current size line or of the trailer section
    size_t trailer_line_ = 0;  // bytes of the current trailer line
    bool trailer_colon_ = false;
    uint64_t decoded_ = 0;
};

}  // namespace velta::http
