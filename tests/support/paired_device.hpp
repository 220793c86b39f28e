// Pairs a device with a running server the way a television does (code,
// owner approval, token) and returns its bearer token.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "app_state.hpp"
#include "clock.hpp"
#include "http_client.hpp"
#include "run_task.hpp"

namespace test_server {

inline std::string pair_device(const velta::AppState& state, std::uint16_t port) {
    using nlohmann::json;
    const std::string json_type = "Content-Type: application/json\r\n";
    auto code =
        json::parse(test_http::request(port, "POST", "/api/v1/device/code", json_type, "{}").body);
    auto approved = test_io::run_task(
        state.devices.approve(code["user_code"].get<std::string>(), velta::now_ms()));
    EXPECT_TRUE(approved && *approved);
    auto issued = test_http::request(port, "POST", "/api/v1/device/token", json_type,
                                     json{{"device_code", code["device_code"]}}.dump());
    EXPECT_EQ(issued.status, 200) << issued.body;
    return json::parse(issued.body)["token"];
}

}  // namespace test_server
