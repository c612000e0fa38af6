// Who may use the server's slots: with -password-file every connection must
// authenticate before anything it sends is carried out, and connections that
// hold a slot for nothing (no authentication in time, a frame left half-sent)
// are closed, while complete idle clients stay. Real server, real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/TCP_Server.h"
#include "osc/OSC_Bundle.h"
#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"

namespace {

constexpr const char* kSecret = "correct horse battery staple";

class ServerRun : public testing::Test {
protected:
    void TearDown() override {
        if (server.isRunning()) {
            server.signal(SIGTERM);
            EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
        }
    }

    // The password file lives outside the working directory: it is read
    // before the server confines itself.
    void startWithPassword(std::vector<std::string> arguments = {}) {
        std::ofstream(secrets.file("password")) << kSecret << "\n";
        arguments.insert(arguments.end(), {"-password-file", secrets.file("password"), "-bind", "127.0.0.1"});
        start(arguments);
    }

    void start(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"-debug", "0"});
        ASSERT_TRUE(server.start(arguments, working.path())) << server.output();
    }

    // Connects and returns the greeting's text ("" when none came).
    std::string connect(OscTestClient& client) {
        if (!client.connect(server.port())) return "";
        auto greeting = client.waitFor("/connection", 5.0);
        if (!greeting || greeting->arguments.size() != 4 || greeting->arguments[0].i != 1) return "";
        return greeting->arguments[3].s;
    }

    bool authenticate(OscTestClient& client, const std::string& secret) {
        client.send("/auth", {S(secret)});
        auto reply = client.waitFor("/auth", 5.0);
        return reply && reply->arguments.size() == 1 && reply->arguments[0].i == 1;
    }

    bool answersStatus(OscTestClient& client) { return queryStatus(client).answered; }

    TemporaryDirectory working;
    TemporaryDirectory secrets;
    ServerProcess server;
};

TEST_F(ServerRun, TheRightSecretOpensTheServer) {
    startWithPassword();
    OscTestClient client;
    EXPECT_NE(connect(client).find("authentication required"), std::string::npos);
    EXPECT_TRUE(authenticate(client, kSecret));
    EXPECT_TRUE(answersStatus(client));
    // The secret is never printed.
    EXPECT_EQ(server.output().find(kSecret), std::string::npos) << server.output();
}

// Anything before "/auth" (a bundle too, whatever its time tag), a wrong
// secret, a malformed "/auth": each gets error 9 and the connection is
// closed; nothing it sent is carried out or kept.
TEST_F(ServerRun, EveryOtherFirstMessageIsRefusedAndTheConnectionClosed) {
    startWithPassword();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<OscValue>>> messages;
        const char* errorText;
        uint64_t bundleTimeTag = 0;  // not 0: the messages travel as one bundle with this tag
    };
    // A bundle stamped an hour ahead would wait in the schedule, holding
    // memory, if it were looked at before the gate.
    const uint64_t anHourAhead = OSC_TimeTag_fromUnixNanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() + 3600LL * 1'000'000'000);
    const Case cases[] = {
        {"a command first", {{"/new", {S("sneaky")}}}, "authentication required"},
        {"a wrong secret", {{"/auth", {S("correct horse battery stapl")}}, {"/new", {S("sneaky")}}},
         "authentication failed"},
        {"a longer secret", {{"/auth", {S(std::string(kSecret) + "!")}}}, "authentication failed"},
        {"no secret", {{"/auth", {}}}, "/auth takes one string"},
        {"a number for the secret", {{"/auth", {I(7)}}}, "/auth takes one string"},
        {"a bundle for now", {{"/new", {S("sneaky")}}}, "authentication required", OSC_TIME_TAG_IMMEDIATELY},
        {"a bundle for later", {{"/new", {S("sneaky")}}}, "authentication required", anHourAhead},
        {"the secret in a bundle", {{"/auth", {S(kSecret)}}, {"/new", {S("sneaky")}}}, "authentication required",
         OSC_TIME_TAG_IMMEDIATELY},
    };
    OscTestClient bystander;
    connect(bystander);
    ASSERT_TRUE(authenticate(bystander, kSecret));
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        OscTestClient client;
        EXPECT_FALSE(connect(client).empty());
        if (item.bundleTimeTag != 0) {
            std::vector<OscOutgoing> bundled;
            for (const auto& [path, arguments] : item.messages) bundled.push_back({path, arguments});
            const std::vector<uint8_t> frame = encodeBundleFrame(item.bundleTimeTag, bundled);
            ASSERT_TRUE(client.sendRaw(frame.data(), frame.size()));
        } else {
            for (const auto& [path, arguments] : item.messages) client.send(path, arguments);
        }
        const ErrorReply error = nextError(client, 5.0);
        EXPECT_EQ(error.code, 9);
        EXPECT_NE(error.text.find(item.errorText), std::string::npos) << error.text;
        // The refused connection waits out its delay without holding up
        // anyone else: the bystander is answered before it closes.
        EXPECT_TRUE(answersStatus(bystander));
        EXPECT_TRUE(client.waitForClose(5.0));
    }
    bystander.send("/instances");
    auto list = bystander.waitFor("/instances", 5.0);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(describe(*list).find("sneaky"), std::string::npos) << describe(*list);
}

TEST_F(ServerRun, SecretsAreComparedWhole) {
    TCP_Clients* noClients = nullptr;
    TCP_Server* tcp = TCP_Server_init(noClients);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(TCP_Server_setSecret(tcp, "", 0), -1);
    ASSERT_EQ(TCP_Server_setSecret(tcp, "abc", 3), 0);
    EXPECT_TRUE(TCP_Server_secretMatches(tcp, "abc", 3));
    for (const char* wrong : {"", "ab", "abd", "abcd", "xbc", "ABC"}) {
        EXPECT_FALSE(TCP_Server_secretMatches(tcp, wrong, static_cast<int32_t>(std::strlen(wrong)))) << wrong;
    }
    TCP_Server_destroy(tcp);
}

TEST_F(ServerRun, AConnectionThatDoesNotAuthenticateInTimeIsClosed) {
    startWithPassword({"-auth-timeout", "1"});
    OscTestClient silent;
    OscTestClient member;
    EXPECT_FALSE(connect(silent).empty());
    EXPECT_FALSE(connect(member).empty());
    ASSERT_TRUE(authenticate(member, kSecret));
    const ErrorReply error = nextError(silent, 10.0);
    EXPECT_EQ(error.code, 9);
    EXPECT_NE(error.text.find("timed out"), std::string::npos) << error.text;
    EXPECT_TRUE(silent.waitForClose(5.0));
    // The member idles past the same time and stays.
    member.collect(1.5);
    EXPECT_TRUE(answersStatus(member));
}

// Every slot held by a frame left half-sent (in its size word or in its
// body): after the frame time-out they are all closed, and a new client gets
// in, while a complete idle client keeps its slot.
TEST_F(ServerRun, HalfSentFramesDoNotHoldSlots) {
    start({"-frame-timeout", "1", "-bind", "127.0.0.1"});
    OscTestClient idle;
    EXPECT_FALSE(connect(idle).empty());
    std::vector<OscTestClient> holders(7);
    for (size_t k = 0; k < holders.size(); ++k) {
        EXPECT_FALSE(connect(holders[k]).empty()) << k;
        const std::vector<uint8_t> frame = encodeFrame("/status");
        // Two bytes of the size word, or the size word and part of the body.
        holders[k].sendRaw(frame.data(), k % 2 == 0 ? 2 : frame.size() - 3);
    }
    OscTestClient refused;
    ASSERT_TRUE(refused.connect(server.port()));
    auto refusal = refused.waitFor("/connection", 5.0);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->arguments[0].i, 0);
    for (OscTestClient& holder : holders) EXPECT_TRUE(holder.waitForClose(10.0));
    OscTestClient newcomer;
    EXPECT_FALSE(connect(newcomer).empty());
    EXPECT_TRUE(answersStatus(newcomer));
    EXPECT_TRUE(answersStatus(idle));
}

// A server that was asked for a password never runs without one.
TEST_F(ServerRun, AnUnreadableOrEmptyPasswordFileStopsTheStart) {
    std::ofstream(secrets.file("empty")) << "\n";
    for (const std::string& path : {secrets.file("missing"), secrets.file("empty")}) {
        ServerProcess refused;
        ASSERT_TRUE(refused.launch({"-device", "clock", "-port", "1", "-password-file", path}, working.path()));
        EXPECT_EQ(refused.waitForExit(10.0), 1) << refused.output();
        EXPECT_NE(refused.output().find(path), std::string::npos) << refused.output();
        EXPECT_EQ(refused.output().find("Accepting connections"), std::string::npos) << refused.output();
    }
}

// A password file others may read is used, with a warning naming it; one
// only its owner may read passes without a word.
TEST_F(ServerRun, APasswordFileOthersCanReadIsWarnedAbout) {
    const std::string path = secrets.file("password");
    std::ofstream(path) << kSecret << "\n";
    for (const mode_t mode : {mode_t{0644}, mode_t{0640}, mode_t{0600}, mode_t{0400}}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ServerProcess run;
        ASSERT_TRUE(run.start({"-password-file", path, "-bind", "127.0.0.1", "-debug", "0"}, working.path()))
            << run.output();
        const bool warned = run.output().find("Warning: the password file " + path) != std::string::npos;
        EXPECT_EQ(warned, (mode & 077) != 0) << run.output();
        run.signal(SIGTERM);
        EXPECT_EQ(run.waitForExit(10.0), 0);
    }
}

TEST_F(ServerRun, AnOpenServerSaysWhoCanUseIt) {
    start({});
    EXPECT_TRUE(server.waitForOutput("anyone who can reach this port can run orchestras as this user"));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(10.0), 0);
    for (const std::vector<std::string>& private_ : {std::vector<std::string>{"-bind", "127.0.0.1"},
                                                    std::vector<std::string>{"-bind", "127.0.0.2"}}) {
        ServerProcess quiet;
        ASSERT_TRUE(quiet.start(private_, working.path())) << quiet.output();
        EXPECT_EQ(quiet.output().find("anyone who can reach"), std::string::npos) << quiet.output();
        quiet.signal(SIGTERM);
        EXPECT_EQ(quiet.waitForExit(10.0), 0);
    }
}

}  // namespace
