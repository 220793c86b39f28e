// Fuzzes normalize_user_root. Input: the typed folder text.
//
// Checks: an accepted path is absolute, has no empty or "." component, no
// repeated "/" and no trailing "/" (but the root "/" itself); normalising its
// text again gives it back; and surrounding blanks change nothing.
#include "roots.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool home_set = [] { return ::setenv("HOME", "/home/owner", 1) == 0; }();
    check(home_set);
    const std::string typed(reinterpret_cast<const char*>(data), size);
    const auto result = velta::normalize_user_root(typed);
    const auto padded = velta::normalize_user_root(" \t" + typed + " ");
    check(result.has_value() == padded.has_value());
    if (!result)
        return 0;
    check(*padded == *result);
    const std::string& text = result->native();
    check(text.starts_with('/'));
    check(text.find("//") == std::string::npos);
    check(text == "/" || !text.ends_with('/'));
    check(text.find("/./") == std::string::npos && !text.ends_with("/."));
    // A path that ends in blanks (as trim reads them) loses them when typed again.
    if (velta::trim(text) == text) {
        const auto again = velta::normalize_user_root(text);
        check(again && *again == *result);
    }
    return 0;
}
