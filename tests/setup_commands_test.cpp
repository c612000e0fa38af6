// The setup commands over the network: files written for inline texts, files
// named by the client, options, compiling and compiling again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/PlantedLibrary.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class SetupCommandsTest : public ServerFixture {
protected:
    void SetUp() override {
        startServer({"-period", "256", "-debug", "0"});
        client.send("/new", {S("piano")});
    }

    int isInitialized() {
        client.send("/piano/setup/is_initialized");
        auto reply = client.waitFor("/setup/is_initialized", 10.0);
        return reply ? reply->arguments[0].i : -1;
    }

    int ksmps() {
        client.send("/piano/ksmps");
        auto reply = client.waitFor("/ksmps");
        return reply ? reply->arguments[0].i : -1;
    }

};

TEST_F(SetupCommandsTest, InlineTextsAreWrittenExactlyAndDeletedWithTheInstance) {
    const std::string orchestra = withKsmps(kSineOrchestra, 16) + "; no line end at the end";
    client.send("/piano/setup/orchestra_string", {S("main"), S(orchestra)});
    client.send("/piano/setup/score_string", {S("main"), S(kHoldScore)});
    EXPECT_EQ(isInitialized(), 0);
    EXPECT_EQ(readFile(directory.file("_piano_main.orc")), orchestra);
    EXPECT_EQ(readFile(directory.file("_piano_main.sco")), kHoldScore);

    client.send("/piano/setup/initialize");
    EXPECT_EQ(isInitialized(), 1);
    EXPECT_EQ(ksmps(), 16);

    client.send("/piano/shutdown");
    EXPECT_TRUE(server.waitForOutput("Destroying instance : "));
    EXPECT_TRUE(client.waitForClose(3.0));
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_main.orc")));
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_main.sco")));
}

TEST_F(SetupCommandsTest, NamedFilesAreUsedAsGivenAndNeverDeleted) {
    const std::string ownOrchestra = directory.file("mine.orc");
    std::ofstream(ownOrchestra) << withKsmps(kSineOrchestra, 8);
    // Inline orchestras first, then the client's own file: the own file is
    // compiled, and the files the server wrote go as each is replaced.
    client.send("/piano/setup/orchestra_string", {S("a"), S(kSineOrchestra)});
    client.send("/piano/setup/orchestra_string", {S("b"), S(kSineOrchestra)});
    client.send("/piano/setup/orchestra_file", {S("own"), S(ownOrchestra)});
    client.send("/piano/setup/score_string", {S("main"), S(kHoldScore)});
    client.send("/piano/setup/initialize");
    EXPECT_EQ(isInitialized(), 1);
    EXPECT_EQ(ksmps(), 8);

    client.send("/piano/shutdown");
    EXPECT_TRUE(client.waitForClose(3.0));
    EXPECT_TRUE(server.waitForOutput("Destroying instance : "));
    EXPECT_TRUE(std::filesystem::exists(ownOrchestra));
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_a.orc")));
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_b.orc")));
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_main.sco")));
}

TEST_F(SetupCommandsTest, NamesThatWouldLeaveTheWorkingDirectoryAreRefused) {
    struct Case {
        std::string command;
        std::string reference;
        std::string text;
    };
    const Case cases[] = {
        {"orchestra_string", "../escape", "Could not create orchestra file - check server permissions\n"},
        {"score_string", "a/b", "Could not create score file - check server permissions\n"},
        {"orchestra_string", std::string(300, 'r'), "Could not create orchestra file - check server permissions\n"},
    };
    for (const auto& c : cases) {
        client.send("/piano/setup/" + c.command, {S(c.reference), S("text")});
        ErrorReply error = nextError(client);
        EXPECT_EQ(error.code, 1) << c.reference;
        EXPECT_EQ(error.text, c.text) << c.reference;
    }
    // An instance name with a slash is refused when it is made.
    client.send("/new", {S("a/b")});
    ErrorReply refused = nextError(client);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.text, "name of instance cannot be used (empty, a server command or containing \"/\")\n");
    client.send("/a/b/setup/orchestra_string", {S("main"), S("text")});
    EXPECT_EQ(nextError(client).text, "invalid instance name\n");
    EXPECT_FALSE(std::filesystem::exists(directory.path() + "/../_piano_.._escape.orc"));
    size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        written += entry.path().filename().string().rfind("_piano", 0) == 0;
    }
    EXPECT_EQ(written, 0u);
}

TEST_F(SetupCommandsTest, MissingArgumentsAnswerTheirTexts) {
    const struct {
        std::string command;
        std::vector<OscValue> arguments;
        std::string text;
    } cases[] = {
        {"add_argument", {}, "Invalid number of arguments for /argument\n"},
        {"buffers", {I(512)}, "Invalid number of arguments for buffers message\n"},
        {"displays_enabled", {}, "displays_enabled: Invalid number of arguments\n"},
        {"message_level", {}, "message_level: Invalid number of arguments\n"},
        {"orchestra_string", {S("main")}, "orchestra_string: Invalid number of arguments\n"},
        {"orchestra_file", {S("main")}, "orchestra_file: Invalid number of arguments\n"},
        {"score_string", {S("main")}, "score_string: Invalid number of arguments\n"},
        {"score_file", {S("main")}, "score_file: Invalid number of arguments\n"},
        {"midi_file", {S("main")}, "midi_file: Invalid number of arguments\n"},
        {"message_level", {S("loud")}, "message_level: Invalid argument type\n"},
        {"orchestra_string", {I(1), S("text")}, "orchestra_string: Invalid argument type\n"},
    };
    for (const auto& c : cases) {
        client.send("/piano/setup/" + c.command, c.arguments);
        ErrorReply error = nextError(client);
        EXPECT_EQ(error.code, 0) << c.command;
        EXPECT_EQ(error.text, c.text) << c.command;
    }
    client.send("/piano/setup/whatever");
    client.send("/piano/setup");
    EXPECT_EQ(isInitialized(), 0);
    EXPECT_TRUE(client.collect(0.2).empty());
}

TEST_F(SetupCommandsTest, CompilingAgainTakesTheNewOrchestraAndSurvivesAFailure) {
    ASSERT_TRUE(compileInstance(client, "piano", withKsmps(kSineOrchestra, 32), kHoldScore));
    client.send("/piano/perform");
    EXPECT_EQ(ksmps(), 32);

    // A second compile with an extra option added in between takes effect.
    client.send("/piano/setup/add_argument", {S("--sample-accurate")});
    ASSERT_TRUE(compileInstance(client, "piano", withKsmps(kSineOrchestra, 64), kHoldScore));
    EXPECT_EQ(ksmps(), 64);

    // A failing compile is answered with code 4; the instance is then not
    // initialized and not performed, until a good compile.
    client.send("/piano/setup/orchestra_string", {S("main"), S("instr 1\n this is not csound\nendin\n")});
    client.send("/piano/setup/initialize");
    ErrorReply failed = nextError(client, 10.0);
    EXPECT_EQ(failed.code, 4);
    EXPECT_EQ(failed.text, "/initialize - failed to compile\n");
    // The reason comes with it: Csound's own error lines.
    EXPECT_NE(failed.detail.find("error"), std::string::npos) << failed.detail;
    EXPECT_EQ(isInitialized(), 0);
    client.send("/piano/perform");
    client.send("/piano/event", {S("i"), F(1), F(0), F(1), F(0.5f), F(440)});
    client.send("/status");
    auto status = client.waitFor("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->arguments[1].i, 0) << "nothing performs after a failed compile";

    ASSERT_TRUE(compileInstance(client, "piano", withKsmps(kSineOrchestra, 10), kHoldScore));
    EXPECT_EQ(ksmps(), 10);
}

// Every way a client hands an engine options: as an argument, or in the
// option block of a .csd written from a string or named as a file. Each is
// refused with code 4 and the option named in the reply, and neither the
// server nor its compile trial loads anything.
TEST_F(SetupCommandsTest, RefusedOptionsAreRefusedWhicheverWayTheyCome) {
    const PlantedLibrary planted(directory.file("plugins"));
    const std::string loadFolder = "--opcode-dir=" + planted.folder();
    const std::string csd = "<CsoundSynthesizer>\n<CsOptions>\n-d " + loadFolder +
                            "\n</CsOptions>\n<CsInstruments>\n" + kSineOrchestra +
                            "</CsInstruments>\n<CsScore>\ni1 0 1 0.5 440\n</CsScore>\n</CsoundSynthesizer>\n";
    std::ofstream(directory.file("piece.csd")) << csd;
    struct Route {
        std::string instance;
        std::string command;
        std::vector<OscValue> arguments;
        std::string named;
    };
    const std::vector<Route> routes = {
        {"argument", "add_argument", {S(loadFolder)}, loadFolder},
        {"inline", "orchestra_string", {S("main"), S(csd)}, "--opcode-dir"},
        {"named", "orchestra_file", {S("own"), S(directory.file("piece.csd"))}, "--opcode-dir"},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.command);
        client.send("/new", {S(route.instance)});
        if (route.command == "add_argument") {
            client.send("/" + route.instance + "/setup/orchestra_string", {S("main"), S(kSineOrchestra)});
            client.send("/" + route.instance + "/setup/score_string", {S("main"), S(kHoldScore)});
        }
        client.send("/" + route.instance + "/setup/" + route.command, route.arguments);
        client.send("/" + route.instance + "/setup/initialize");
        const ErrorReply failed = nextError(client, 10.0);
        EXPECT_EQ(failed.code, 4);
        EXPECT_NE(failed.detail.find("Option " + route.named + " refused: "), std::string::npos) << failed.detail;
    }
    EXPECT_FALSE(planted.wasLoaded());
}

// Csound would load code from the folders its environment names, and read
// options from the file CSOUND6RC names: a server started with each of them
// pointing at a planted library loads none, in its engines or in its
// compile trials, while its engines still have Csound's own plugins
// (doppler) and the LADSPA opcodes, which load what LADSPA_PATH names. The
// user's plugin folder is tried as CS_USER_PLUGINDIR names it, and as
// Csound finds it in $HOME without that.
TEST_F(SetupCommandsTest, TheServerSetsTheEnvironmentCsoundLoadsCodeFrom) {
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitForExit(10.0), 0);
    const std::string home = directory.file("home");
    const PlantedLibrary opcodes(directory.file("opcodes"));
    const PlantedLibrary user(directory.file("user"));
    const PlantedLibrary homePlugins(home + "/.local/lib/csound/6.0/plugins64");
    const PlantedLibrary ladspa(directory.file("ladspa"));
    const PlantedLibrary fromOptions(directory.file("options"));
    std::ofstream(directory.file("csound6rc")) << "--opcode-dir=" << fromOptions.folder() << "\n";
    const std::vector<std::pair<std::string, std::string>> planted = {
        {"OPCODE6DIR64", opcodes.folder()}, {"OPCODE6DIR", opcodes.folder()}, {"HOME", home},
        {"LADSPA_PATH", ladspa.folder()},   {"DSSI_PATH", ladspa.folder()},   {"CSOUND6RC", directory.file("csound6rc")},
    };
    auto withUserFolder = planted;
    withUserFolder.emplace_back("CS_USER_PLUGINDIR", user.folder());
    const std::string orchestra = std::string(kSineOrchestra) +
                                  "instr 2\n  asig oscili 0.5, 440\n  ashifted doppler asig, 1, 2\n"
                                  "  outs ashifted, ashifted\nendin\n";
    for (const auto& environment : {withUserFolder, planted}) {
        ServerProcess started;
        ASSERT_TRUE(started.start({"-period", "256", "-debug", "0"}, directory.path(), environment)) << started.output();
        OscTestClient c;
        ASSERT_TRUE(c.connect(started.port()));
        ASSERT_TRUE(expectGreeting(c));
        c.send("/new", {S("piano")});
        ASSERT_TRUE(compileInstance(c, "piano", orchestra, "i2 0 3600\n")) << started.output();
        c.send("/piano/perform");
        c.collect(0.5);
        started.signal(SIGTERM);
        EXPECT_EQ(started.waitForExit(10.0), 0) << started.output();
    }
    for (const PlantedLibrary* library : {&opcodes, &user, &homePlugins, &ladspa, &fromOptions}) {
        EXPECT_FALSE(library->wasLoaded()) << library->folder();
    }
}

TEST_F(SetupCommandsTest, OptionsReachTheCommandLine) {
    // The argument vector is printed when debugging; options given before
    // initialize show up in it, each once, also when compiled twice.
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitForExit(10.0), 0);
    ServerProcess debugging;
    ASSERT_TRUE(debugging.start({"-period", "256", "-debug", "1"}, directory.path()));
    OscTestClient c;
    ASSERT_TRUE(c.connect(debugging.port()));
    ASSERT_TRUE(expectGreeting(c));
    c.send("/new", {S("piano")});
    c.send("/piano/setup/buffers", {I(1024), I(128)});
    c.send("/piano/setup/message_level", {I(7)});
    c.send("/piano/setup/displays_enabled", {I(0)});
    c.send("/piano/setup/add_argument", {S("--sample-accurate")});
    ASSERT_TRUE(compileInstance(c, "piano", kSineOrchestra, kHoldScore));
    ASSERT_TRUE(compileInstance(c, "piano", kSineOrchestra, kHoldScore));
    const std::string expected =
        "Command Line Arguments Debug\nargument: csound\nargument: --sample-accurate\nargument: -d\n"
        "argument: -n\nargument: -m7\nargument: -B 1024\nargument: -b 128\nargument: -r 44100\nargument: _piano_main.orc\n"
        "argument: _piano_main.sco\n";
    // The log's lines reach standard output through the logger thread, a
    // moment after the compile has answered.
    ASSERT_TRUE(debugging.waitForOutput(expected, 5.0)) << debugging.output();
    const size_t first = debugging.output().find(expected);
    EXPECT_TRUE(debugging.waitForOutput(expected, 5.0, first + expected.size())) << debugging.output();
    EXPECT_EQ(debugging.countInOutput(expected), 2u) << debugging.output();
    debugging.signal(SIGTERM);
    EXPECT_EQ(debugging.waitForExit(10.0), 0);
}

}  // namespace
