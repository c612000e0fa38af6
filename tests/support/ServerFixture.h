// A server of the test's own in a temporary working directory, with one
// client connected and greeted. At the end the server is sent SIGTERM and
// must exit cleanly: a sanitizer report or a hang in the server fails the
// test that caused it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"

class ServerFixture : public testing::Test {
protected:
    void startServer(const std::vector<std::string>& arguments) {
        ASSERT_TRUE(server.start(arguments, directory.path())) << server.output();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
    }

    void TearDown() override {
        if (server.isRunning()) {
            server.signal(SIGTERM);
            EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
        }
    }

    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;
};
