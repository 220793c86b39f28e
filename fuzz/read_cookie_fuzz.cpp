// Fuzzes read_cookie. Input: cookie name, a newline, then Cookie field values
// separated by newlines (one header field each).
//
// Checks: an answer is trimmed and holds no ";"; it is the value of a pair in
// one of the fields, which is text; the first field that holds the cookie
// decides, so adding fields after it changes nothing; and a field that is
// not text is never read.
#include "routes/request_rules.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos)
        return 0;
    const std::string name(input.substr(0, newline));
    std::vector<std::string> values;
    std::string_view rest = input.substr(newline + 1);
    while (true) {
        const auto next = rest.find('\n');
        values.emplace_back(rest.substr(0, next));
        if (next == std::string_view::npos)
            break;
        rest.remove_prefix(next + 1);
    }

    velta::http::Headers headers;
    for (const std::string& v : values)
        headers.add("Cookie", v);
    const auto answer = velta::routes::read_cookie(headers, name);
    if (answer) {
        check(answer->find(';') == std::string::npos);
        if (!answer->empty())
            check(!is_space(answer->front()) && !is_space(answer->back()));
        bool found = false;
        for (const std::string& v : values)
            found = found || (velta::is_plain_text(v) && v.find(*answer) != std::string::npos);
        check(found);
    }

    // The first field that answers decides.
    size_t first = values.size();
    for (size_t i = 0; i < values.size(); ++i) {
        velta::http::Headers one;
        one.add("cookie", values[i]);
        const auto alone = velta::routes::read_cookie(one, name);
        if (!velta::is_plain_text(values[i]))
            check(!alone);
        if (alone && first == values.size()) {
            first = i;
            check(alone == answer);
        }
    }
    check((first == values.size()) == !answer.has_value());
    headers.add("COOKIE", name + "=other");
    check(!answer || velta::routes::read_cookie(headers, name) == answer);
    return 0;
}
