// JSON records of the device protocol, written compactly with keys in their
// declared order; optional members are left out when absent.
#pragma once

#include <optional>
#include <string>

namespace source_protocol {

struct HealthResponse {
    std::string service;
    std::string version;
    std::string contract;
    std::string reach;
    std::optional<bool> fetches;
    std::optional<bool> seeks;
    std::optional<bool> sid;
    std::optional<std::string> label;
    std::optional<std::string> kind;
    std::optional<bool> library;
    std::optional<bool> diagnostics;
    std::optional<std::string> note;
    std::optional<std::string> icon;

    std::string to_json() const;
};

// The error answer body: `error` code and, for one bad field, `field`.
struct ErrorBody {
    std::string error;
    std::optional<std::string> field;

    static ErrorBody code(std::string code);
    static ErrorBody bad_field(std::string field);
    std::string to_json() const;
};

}  // namespace source_protocol
