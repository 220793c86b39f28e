/*
 * Finds fields by scanning a vector in order, comparing names without regard to ASCII case, so
 * each lookup costs one pass over the list.
 */
#include "http_headers.hpp"

#include "text.hpp"

#include <algorithm>

namespace velta::http {

bool iequals(std::string_view a, std::string_view b) {
    return iequals_ascii(a, b);
}

// The returned view points into the stored value; a later `add`, `set` or `erase` can leave it
// dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.name, name))
            return std::string_view(f.value);
    return std::nullopt;
}

size_t Headers::count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(
        fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }));
}

// Erasing first means the field ends up last in the list, not in its old place.
void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.push_back({std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

}  // namespace velta::http
