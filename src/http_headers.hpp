// Header lists of requests and responses. Kept apart from the request and
// response types so that the request-head parser needs no asynchronous runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta::http {

// Header list with case-insensitive names, in arrival order.
class Headers {
  public:
    struct Field {
        std::string name;
        std::string value;
    };

    // First value of `name`, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // How many fields carry `name`.
    size_t count(std::string_view name) const;
    // Replaces every field of that name with one field.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

  private:
    std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// RFC 9110 §5.6.2 tchar: what methods and field names are made of.
constexpr bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~"))
        if (c == t)
            return true;
    return false;
}

}  // namespace velta::http
