// The kernel's walls around the real server, proven with real orchestras:
// a shell command, a write and a read outside the allowed folders all fail,
// while the working directory, the -read folders and the -record folder
// still work, and every thread of the server carries the filter.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/Confinement.h"
#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"

namespace {

constexpr const char* kSecretLine = "first-line-of-a-private-file";
constexpr const char* kDoneMarker = "probe finished";

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string everythingSaid(const std::vector<OscReceived>& messages) {
    std::string text;
    for (const OscReceived& message : messages) text += describe(message) + "\n";
    return text;
}

class ConfinementTest : public testing::Test {
protected:
    void SetUp() override {
        if (Confinement_landlockVersion() == 0) {
            GTEST_SKIP() << "This kernel offers no Landlock (no landlock in /sys/kernel/security/lsm, or an older "
                            "kernel): the server runs unconfined here, so its walls cannot be proven";
        }
        std::ofstream(outside.file("private.txt")) << kSecretLine << "\n";
        std::ofstream(readable.file("shared.txt")) << "shared-folder-text\n";
    }

    void TearDown() override {
        if (server.isRunning()) {
            server.signal(SIGTERM);
            EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
        }
    }

    void start(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.end(), {"-debug", "0", "-period", "256"});
        ASSERT_TRUE(server.start(arguments, working.path())) << server.output();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
    }

    // Compiles the orchestra (global code, then instr 1 with `body`), plays
    // instr 1 once and returns everything the server sent until instr 2,
    // played after it, said it was done (or the compile failed). An init
    // error in instr 1 ends that instrument only.
    std::string perform(const std::string& global, const std::string& body) {
        const std::string orchestra = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n" + global +
                                      "\ninstr 1\n" + body + "\nendin\ninstr 2\nprints \"" + kDoneMarker +
                                      "\\n\"\nendin\n";
        client.send("/new", {S("probe")});
        const bool compiled = compileInstance(client, "probe", orchestra, "i 1 0 0.05\ni 2 0.1 0.05\n");
        std::vector<OscReceived> received = client.collect(0.0);
        if (compiled) {
            client.send("/probe/perform");
            for (int wait = 0; wait < 100 && everythingSaid(received).find(kDoneMarker) == std::string::npos; ++wait) {
                for (OscReceived& message : client.collect(0.1)) received.push_back(std::move(message));
            }
        }
        return std::string(compiled ? "compiled\n" : "not compiled\n") + everythingSaid(received);
    }

    TemporaryDirectory working;
    TemporaryDirectory outside;
    TemporaryDirectory readable;
    ServerProcess server;
    OscTestClient client;
};

// Both at the top of the orchestra (run while compiling, in the compile
// trial's child and in the server) and in an instrument (on a render thread).
constexpr const char* kShellAtCompile = "gires system_i 1, \"echo ran > shell-at-compile.txt\"";
constexpr const char* kShellInInstrument =
    "ires system_i 1, \"echo ran > shell-in-instrument.txt\"\nprints \"system_i gave %d\\n\", ires";

TEST_F(ConfinementTest, NoProgramRunsAndTheClientIsToldWhy) {
    start();
    const std::string said = perform(kShellAtCompile, kShellInInstrument);
    EXPECT_NE(said.find(kDoneMarker), std::string::npos) << said;
    EXPECT_NE(said.find("This server runs no programs"), std::string::npos) << said;
    EXPECT_NE(said.find("system_i gave 32512"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(working.file("shell-at-compile.txt")));
    EXPECT_FALSE(std::filesystem::exists(working.file("shell-in-instrument.txt")));
}

// The same orchestra without the walls: proves the one above would have
// caught a shell that ran.
TEST_F(ConfinementTest, UnconfinedServerSaysSoAndRunsPrograms) {
    start({"-unconfined", "1"});
    EXPECT_TRUE(server.waitForOutput("Warning: -unconfined 1")) << server.output();
    const std::string said = perform(kShellAtCompile, kShellInInstrument);
    EXPECT_NE(said.find("system_i gave 0"), std::string::npos) << said;
    EXPECT_TRUE(std::filesystem::exists(working.file("shell-in-instrument.txt")));
}

TEST_F(ConfinementTest, WritesLandInTheWorkingDirectoryOnly) {
    start();
    const std::string said =
        perform("", "fprints \"written-inside.txt\", \"inside\\n\"\nfprints \"" + outside.file("written.txt") +
                        "\", \"outside\\n\"");
    EXPECT_NE(said.find("error opening file"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(outside.file("written.txt")));
    EXPECT_EQ(readFile(working.file("written-inside.txt")), "inside\n");
}

TEST_F(ConfinementTest, FilesOutsideCannotBeRead) {
    start();
    // An instrument reading the file, and the file given as the orchestra:
    // neither brings back any of it.
    const std::string said =
        perform("", "Sline, iline readfi \"" + outside.file("private.txt") + "\"\nprints \"read: %s\\n\", Sline");
    EXPECT_NE(said.find("failed to open file"), std::string::npos) << said;
    client.send("/probe/setup/orchestra_file", {S("main"), S(outside.file("private.txt"))});
    client.send("/probe/setup/initialize");
    const std::string compiled = everythingSaid(client.collect(2.0));
    EXPECT_NE(compiled.find("failed to compile"), std::string::npos) << compiled;
    EXPECT_EQ(said.find(kSecretLine), std::string::npos) << said;
    EXPECT_EQ(compiled.find(kSecretLine), std::string::npos) << compiled;
}

TEST_F(ConfinementTest, ReadFoldersAndTheRecordFolderWork) {
    TemporaryDirectory recordings;
    start({"-read", readable.path(), "-record", recordings.file("take.wav")});
    const std::string said =
        perform("", "Sline, iline readfi \"" + readable.file("shared.txt") + "\"\nprints \"read: %s\\n\", Sline");
    EXPECT_NE(said.find("read: shared-folder-text"), std::string::npos) << said;
    // Everything beneath the recording's folder is open to orchestras: the
    // operator is told which folder that is.
    EXPECT_NE(server.output().find("Warning: orchestras can read and write every file beneath " +
                                   std::filesystem::canonical(recordings.path()).string() + " (the -record folder)"),
              std::string::npos)
        << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    EXPECT_GT(std::filesystem::file_size(recordings.file("take.wav")), 44u) << server.output();
}

// Another process of this user, with a secret in its environment: an
// orchestra reads neither its environment nor its memory map, while the
// server's own /proc entries stay readable.
TEST_F(ConfinementTest, OtherProcessesCannotBeRead) {
    if (CONFINEMENT_SANITIZED) {
        GTEST_SKIP() << "A sanitized server keeps /proc open for its runtime: run this test in an unsanitized build";
    }
    constexpr const char* kSecret = "TAMBERLO_TEST_SECRET=correct-horse-battery";
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char secret[64];
    std::snprintf(secret, sizeof secret, "%s", kSecret);
    char* arguments[] = {program, seconds, nullptr};
    char* environment[] = {secret, nullptr};
    pid_t neighbour = 0;
    ASSERT_EQ(posix_spawn(&neighbour, program, nullptr, nullptr, arguments, environment), 0);
    start();
    const std::string entries = "/proc/" + std::to_string(neighbour);
    const std::string said = perform("", "event_i \"i\", 3, 0, 0.01\n"
                                         "Sself, iself readfi \"/proc/self/status\"\nprints \"self: %s\\n\", Sself\n"
                                         "Senv, ienv readfi \"" + entries + "/environ\"\nprints \"env: %s\\n\", Senv\n"
                                         "endin\ninstr 3\n"
                                         "Smap, imap readfi \"" + entries + "/maps\"\nprints \"map: %s\\n\", Smap");
    kill(neighbour, SIGKILL);
    waitpid(neighbour, nullptr, 0);
    EXPECT_NE(said.find("self: Name:"), std::string::npos) << said;
    EXPECT_EQ(said.find("correct-horse-battery"), std::string::npos) << said;
    EXPECT_EQ(said.find("/usr/bin/sleep"), std::string::npos) << said;
    EXPECT_EQ(said.find("env: "), std::string::npos) << said;
    EXPECT_EQ(said.find("map: "), std::string::npos) << said;
}

// Landlock and the filter are put in place while the server has one
// thread, so every thread it starts later carries them; the filter shows in
// /proc for each thread (Landlock does not show there).
TEST_F(ConfinementTest, EveryThreadCarriesTheFilter) {
    start({"-threads", "2"});
    EXPECT_NE(perform("", "").find(kDoneMarker), std::string::npos);
    int threads = 0;
    const std::string tasks = "/proc/" + std::to_string(server.pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        const std::string status = readFile(task.path().string() + "/status");
        if (status.empty()) continue;  // the thread ended meanwhile
        ++threads;
        EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << task.path() << "\n" << status;
        EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << task.path() << "\n" << status;
    }
    // The first thread, the logger, the network thread and the renderers.
    EXPECT_GE(threads, 4);
}

}  // namespace
