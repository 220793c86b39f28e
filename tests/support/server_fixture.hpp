// A server on 127.0.0.1 started for each test over a fresh data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "lib.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"

namespace test_server {

// Gives each test its own running server: SetUp starts it over the fresh folder, and TearDown
// stops and destroys it before the folder goes.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = velta::EmbeddedServer::start(test_config(dir_.path()));
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, when server_ is still
        // null.
        if (server_)
            server_->stop();
        server_.reset();
    }

    std::uint16_t port() const { return server_->port(); }
    const velta::AppState& state() const { return server_->state(); }

    test_fs::TempDir dir_;
    std::unique_ptr<velta::EmbeddedServer> server_;
};

}  // namespace test_server
