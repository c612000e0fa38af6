// A campaign of malformed input against the real server: every command with
// no, too few, extra and wrongly typed arguments, broken packets, frames of
// every awkward size, too many connections, connections that hang in the
// middle of a frame, and names that try to leave the working directory.
// After every case the server must still answer a query on another
// connection, and no file may appear outside its working directory. The
// cases and what the server answered are printed as a table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/InstanceSetup.h"
#include "support/RawSocketClient.h"
#include "support/ServerProcess.h"

namespace {

namespace fs = std::filesystem;

// One argument as it stands on the wire: its tag and its encoded bytes.
struct Arg {
    char tag;
    std::string bytes;
};

std::string padded(const std::string& text) {
    std::string bytes = text;
    bytes.push_back('\0');
    while (bytes.size() % 4 != 0) bytes.push_back('\0');
    return bytes;
}

std::string word(uint32_t value) {
    const uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char*>(&big), 4);
}

Arg Ai(int32_t value) { return {'i', word(static_cast<uint32_t>(value))}; }
Arg Af(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {'f', word(bits)};
}
Arg As(const std::string& text) { return {'s', padded(text)}; }
Arg Ab(const std::string& bytes) {
    std::string encoded = word(static_cast<uint32_t>(bytes.size())) + bytes;
    while (encoded.size() % 4 != 0) encoded.push_back('\0');
    return {'b', encoded};
}

std::string packetOf(const std::string& address, const std::vector<Arg>& arguments) {
    std::string tags = ",";
    std::string data;
    for (const Arg& argument : arguments) {
        tags += argument.tag;
        data += argument.bytes;
    }
    return padded(address) + padded(tags) + data;
}

std::vector<uint8_t> frameOf(const std::string& packet) {
    const std::string bytes = word(static_cast<uint32_t>(packet.size())) + packet;
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> frame(const std::string& address, const std::vector<Arg>& arguments = {}) {
    return frameOf(packetOf(address, arguments));
}

std::string shorten(const std::string& text, size_t limit = 60) {
    std::string printable;
    for (char c : text) {
        if (c == '\n') {
            printable += "\\n";
        } else if (static_cast<unsigned char>(c) < 32) {
            printable += '?';
        } else {
            printable += c;
        }
    }
    return printable.size() > limit ? printable.substr(0, limit) + "..." : printable;
}

// Messages the server sends on its own while instances play; not answers.
bool isBackground(const OscReceived& message) {
    return message.path == "/csound" || message.path == "/notification/time" ||
           message.path == "/sequencer/beatsync" || message.path.rfind("/channel/", 0) == 0 ||
           message.path == "/notification/done_performing";
}

struct Row {
    std::string name;
    std::string answer;
    bool stayedUp;
};

// A command, the arguments it takes when used properly, and how many of
// them it needs.
struct Command {
    std::string address;
    std::vector<Arg> arguments;
    size_t needs;
};

std::vector<Arg> wronglyTyped(const std::vector<Arg>& arguments) {
    std::vector<Arg> wrong;
    for (const Arg& argument : arguments) {
        if (argument.tag == 's') {
            wrong.push_back(Ai(1));
        } else {
            wrong.push_back(As("1"));
        }
    }
    return wrong;
}

class MalformedInputTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(workDirectory());
        ASSERT_TRUE(server.start({"-period", "256", "-debug", "0"}, workDirectory())) << server.output();
        ASSERT_TRUE(probe.connect(server.port()));
        ASSERT_TRUE(greeted(probe));
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(greeted(client));
    }

    void TearDown() override {
        if (server.isRunning()) {
            server.signal(SIGTERM);
            server.waitForExit(10.0);
        }
    }

    std::string workDirectory() const { return root.file("work"); }

    static bool greeted(RawSocketClient& connection, int32_t* accepted = nullptr) {
        auto greeting = connection.nextMessage(5.0);
        if (!greeting || greeting->path != "/connection" || greeting->arguments.empty()) return false;
        if (accepted != nullptr) *accepted = greeting->arguments[0].i;
        return true;
    }

    // The status reply on a connection of its own: the server is up.
    std::optional<OscReceived> status(RawSocketClient& connection, double timeoutSeconds = 15.0) {
        if (!connection.sendBytes(frame("/status"))) return std::nullopt;
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto reply = connection.nextMessage(timeoutSeconds);
            if (!reply) return std::nullopt;
            if (reply->path == "/status") return reply;
        }
        return std::nullopt;
    }

    bool serverAnswers() { return server.isRunning() && status(probe).has_value(); }

    void waitForClients(int32_t count) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto reply = status(probe);
            if (reply && reply->arguments.size() > 2 && reply->arguments[2].i == count) return;
            usleep(20000);
        }
        ADD_FAILURE() << "the server did not come back to " << count << " clients";
    }

    // Files outside the server's working directory, which must not exist.
    std::vector<std::string> strayFiles() const {
        std::vector<std::string> stray;
        for (const auto& entry : fs::directory_iterator(root.path())) {
            if (entry.path().filename() != "work") stray.push_back(entry.path().filename().string());
        }
        return stray;
    }

    // The instance "marker" answers its tempo query with a tempo no case
    // sets: the marker that ends the answer to a case.
    static constexpr float kSyncTempo = 233.0f;
    static bool isSyncReply(const OscReceived& message) {
        return message.path == "/sequencer/tempo" && message.arguments.size() == 1 &&
               message.arguments[0].f == kSyncTempo;
    }

    // Sends the bytes, then the sync query on the same connection:
    // everything that arrives before its reply is the answer to the case.
    std::string answerTo(RawSocketClient& connection, const std::vector<uint8_t>& bytes) {
        if (!connection.sendBytes(bytes)) return "(could not send)";
        if (!connection.sendBytes(frame("/marker/sequencer/tempo"))) return "(connection closed)";
        std::vector<std::string> answers;
        for (;;) {
            auto reply = connection.nextMessage(30.0);  // patient: a case may recompile under a sanitizer
            if (!reply) return connection.waitForClose(0.5) ? "connection closed" : "(no reply to the query)";
            if (isSyncReply(*reply)) break;
            if (!isBackground(*reply)) answers.push_back(shorten(describe(*reply)));
        }
        if (answers.empty()) return "nothing";
        std::string joined;
        for (const auto& answer : answers) joined += (joined.empty() ? "" : " + ") + answer;
        return joined;
    }

    void record(const std::string& name, const std::string& answer) {
        const bool up = serverAnswers();
        rows.push_back({name, answer, up});
        EXPECT_TRUE(up) << name << "\n" << server.output();
        const auto stray = strayFiles();
        EXPECT_TRUE(stray.empty()) << name << ": " << stray.front();
    }

    std::string runCase(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string answer = answerTo(client, bytes);
        record(name, answer);
        return answer;
    }

    void commandCases(const Command& command) {
        const auto& valid = command.arguments;
        runCase(command.address + " no arguments", frame(command.address));
        if (command.needs >= 2) {
            runCase(command.address + " too few",
                    frame(command.address, std::vector<Arg>(valid.begin(), valid.begin() + command.needs - 1)));
        }
        auto extra = valid;
        extra.push_back(Ai(7));
        extra.push_back(As("extra"));
        runCase(command.address + " extra", frame(command.address, extra));
        if (!valid.empty()) {
            runCase(command.address + " wrong types", frame(command.address, wronglyTyped(valid)));
            auto blobFirst = valid;
            blobFirst[0] = Ab("\x01\x02\x03");
            runCase(command.address + " blob first", frame(command.address, blobFirst));
        }
    }

    void printTable() const {
        std::ostringstream table;
        table << "\n| case | what the server answered | stayed up |\n|---|---|---|\n";
        for (const Row& row : rows) {
            table << "| " << shorten(row.name, 70) << " | " << row.answer << " | " << (row.stayedUp ? "yes" : "NO")
                  << " |\n";
        }
        table << rows.size() << " cases\n";
        std::cout << table.str();
    }

    TemporaryDirectory root;
    ServerProcess server;
    RawSocketClient probe;   // asks whether the server is still up
    RawSocketClient client;  // sends the cases
    std::vector<Row> rows;
};

const char* const kOrchestra = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n"
                               "instr 1\n  asig oscili p4, 440\n  outs asig, asig\nendin\n";

std::vector<Command> instanceCommands(const std::string& instance) {
    const std::string at = "/" + instance + "/";
    return {
        {at + "perform", {}, 0},
        {at + "pause", {}, 0},
        {at + "perform", {}, 0},
        {at + "rewind", {}, 0},
        {at + "current_time", {}, 0},
        {at + "sample_rate", {}, 0},
        {at + "control_rate", {}, 0},
        {at + "ksmps", {}, 0},
        {at + "table_size", {Ai(1)}, 1},
        {at + "event", {As("i"), Af(1), Af(0), Af(0.1f), Af(0.1f)}, 4},
        {at + "event_string", {As("i1 0 0.1 0.1")}, 1},
        {at + "midi_event", {Ai(0x90), Ai(60), Ai(0)}, 3},
        {at + "midi_stream", {Ai(0x80), Ai(60), Ai(0)}, 1},
        {at + "channel/amp", {Af(0.5f)}, 1},
        {at + "register/time", {Af(0.5f)}, 1},
        {at + "unregister/time", {}, 0},
        {at + "sequencer/set_sync_mode", {Ai(0)}, 1},
        {at + "sequencer/set_loop_enabled", {Ai(1)}, 1},
        {at + "sequencer/set_timing_mode", {Ai(1)}, 1},
        {at + "sequencer/add_track", {As("t")}, 1},
        {at + "sequencer/add_event", {As("e"), Ai(0), Af(0), Af(0.25f), Af(0.1f)}, 4},
        {at + "sequencer/update_event", {As("u"), Ai(0), Ai(0), Af(0.5f), Af(0.25f), Af(0.1f)}, 4},
        {at + "sequencer/remove_event", {As("r"), Ai(0), Ai(1)}, 3},
        {at + "sequencer/solo", {Ai(0), Ai(0)}, 2},
        {at + "sequencer/mute", {Ai(0), Ai(0)}, 2},
        {at + "sequencer/set_tempo", {Af(120)}, 1},
        {at + "sequencer/tempo", {}, 0},
        {at + "sequencer/goto_beat", {Af(0)}, 1},
        {at + "sequencer/channel", {As("amp"), Af(0.5f)}, 2},
        {at + "sequencer/set_loop_points", {Af(0), Af(4)}, 2},
        {at + "sequencer/set_track_instrument", {Ai(0), Ai(1)}, 2},
        {at + "sequencer/play", {}, 0},
        {at + "sequencer/pause", {}, 0},
        {at + "sequencer/stop", {}, 0},
        {at + "sequencer/clear_track", {Ai(0)}, 1},
        {at + "sequencer/remove_track", {Ai(5)}, 1},
    };
}

std::vector<Command> setupCommands(const std::string& instance) {
    const std::string at = "/" + instance + "/setup/";
    return {
        {at + "add_argument", {As("-d")}, 1},
        {at + "buffers", {Ai(256), Ai(256)}, 2},
        {at + "displays_enabled", {Ai(0)}, 1},
        {at + "message_level", {Ai(0)}, 1},
        {at + "orchestra_string", {As("main"), As(kOrchestra)}, 2},
        {at + "score_string", {As("main"), As("f0 3600\n")}, 2},
        {at + "orchestra_file", {As("missing"), As("missing.orc")}, 2},
        {at + "score_file", {As("missing"), As("missing.sco")}, 2},
        {at + "midi_file", {As("missing"), As("missing.mid")}, 2},
        {at + "is_initialized", {}, 0},
        {at + "initialize", {}, 0},
    };
}

TEST_F(MalformedInputTest, EveryCaseLeavesTheServerServing) {
    // A compiled, performing instance and an uncompiled one; the sending
    // client is attached to both, so it also receives the replies to all.
    for (const auto& message : {frame("/new", {As("piano")}),
                                frame("/piano/setup/orchestra_string", {As("main"), As(kOrchestra)}),
                                frame("/piano/setup/score_string", {As("main"), As("f0 3600\n")}),
                                frame("/piano/setup/initialize"), frame("/piano/perform"),
                                frame("/new", {As("raw")}), frame("/new", {As("marker")}),
                                frame("/marker/sequencer/set_tempo", {Af(kSyncTempo)})}) {
        ASSERT_TRUE(client.sendBytes(message));
    }
    ASSERT_EQ(answerTo(client, frame("/piano/setup/is_initialized")), "/setup/is_initialized ,i 1");

    // Every command, used wrongly in every way.
    for (const Command& command : std::vector<Command>{{"/new", {As("piano")}, 1},
                                                       {"/set_sample_rate", {Ai(44100)}, 1},
                                                       {"/status", {}, 0}}) {
        commandCases(command);
    }
    for (const Command& command : instanceCommands("piano")) commandCases(command);
    for (const Command& command : instanceCommands("raw")) commandCases(command);
    for (const Command& command : setupCommands("raw")) commandCases(command);
    for (const char* variant : {"no arguments", "extra"}) {
        ASSERT_TRUE(client.sendBytes(frame("/new", {As("scratch")})));
        runCase(std::string("/scratch/shutdown ") + variant,
                frame("/scratch/shutdown", variant == std::string("extra") ? std::vector<Arg>{Ai(1), As("x")}
                                                                           : std::vector<Arg>{}));
    }

    // Broken packets.
    const std::string tail = padded(",s") + "abcd";  // a string without its zero
    runCase("string argument without terminator", frameOf(padded("/piano/event_string") + tail));
    runCase("address without terminator", frameOf("/piano/ksmps"));
    runCase("type tags without terminator", frameOf(padded("/piano/ksmps") + ",iii"));
    runCase("type tags without comma", frameOf(padded("/piano/ksmps") + padded("iii") + word(1)));
    runCase("type tags name more arguments than the packet holds", frameOf(padded("/piano/ksmps") + padded(",iiii")));
    runCase("unsupported type tags", frameOf(padded("/piano/event") + padded(",sdTNhf") + padded("i") + word(0)));
    for (int64_t count : std::vector<int64_t>{-1, INT_MIN, 1000, INT_MAX}) {
        runCase("blob counting " + std::to_string(count) + " bytes",
                frameOf(padded("/piano/ksmps") + padded(",b") + word(static_cast<uint32_t>(count)) + "abcd"));
    }
    runCase("blob of 0 bytes", frame("/status", {Ab("")}));

    // Addresses of 0, 63, 64, 1024 and 1025 characters.
    for (size_t length : {0u, 63u, 64u, 1024u, 1025u}) {
        const std::string address = length == 0 ? "" : "/" + std::string(length - 1, 'n');
        runCase("address of " + std::to_string(length) + " characters", frame(address));
        if (length > 7) {
            const std::string command = "/piano/" + std::string(length - 7, 'k');
            runCase("command word in an address of " + std::to_string(length) + " characters", frame(command));
        }
    }

    // Type-tag strings at the limit (1023 characters with the comma) and
    // over it.
    for (int tags : {1022, 1023, 2000}) {
        std::vector<Arg> floats{As("tag"), Ai(0)};
        while (static_cast<int>(floats.size()) < tags) floats.push_back(Af(0.5f));
        runCase("add_event with " + std::to_string(tags) + " type tags",
                frame("/piano/sequencer/add_event", floats));
        runCase("status with " + std::to_string(tags) + " type tags",
                frame("/status", std::vector<Arg>(static_cast<size_t>(tags), Ai(1))));
    }

    // Frames of size 0, negative, 2 MiB and 2 MiB + 1.
    runCase("frame of size 0", {0, 0, 0, 0});
    // Address 8 bytes, tags 4, then a text that pads out to 2097140.
    const std::string twoMiB = padded("/status") + padded(",s") + padded(std::string(2097139, 'x'));
    ASSERT_EQ(twoMiB.size(), 2097152u);
    // The answer, among whatever notification a late period sent first.
    EXPECT_NE(runCase("frame of 2 MiB (a query)", frameOf(twoMiB)).find("/status ,iiiiiffii"), std::string::npos);
    const std::string overLimit = twoMiB + "\0\0\0\0";
    runCase("frame of 2 MiB + 1 (skipped)", frameOf(overLimit.substr(0, 2097153)));
    {
        RawSocketClient own;
        ASSERT_TRUE(own.connect(server.port()) && greeted(own));
        ASSERT_TRUE(own.sendBytes(frame("/new", {As("marker")})));
        const std::vector<uint8_t> negative{0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3, 4};
        const std::string answer = answerTo(own, negative);
        record("frame of negative size", answer);
        EXPECT_EQ(answer, "connection closed");
    }

    // Connections that send half a frame and hang while others are served.
    {
        RawSocketClient halfHeader;
        RawSocketClient halfBody;
        ASSERT_TRUE(halfHeader.connect(server.port()) && greeted(halfHeader));
        ASSERT_TRUE(halfBody.connect(server.port()) && greeted(halfBody));
        halfHeader.sendBytes(std::vector<uint8_t>{0, 0});
        auto cut = frame("/piano/ksmps");
        cut.resize(cut.size() / 2);
        halfBody.sendBytes(cut);
        record("half a header, then silence", "nothing (others served)");
        record("half a frame body, then silence", "nothing (others served)");
        // The rest of the frame still completes it.
        auto rest = frame("/piano/ksmps");
        halfBody.sendBytes(std::vector<uint8_t>(rest.begin() + static_cast<long>(cut.size()), rest.end()));
        auto reply = halfBody.nextMessage(5.0);
        record("the rest of the frame, later", reply ? shorten(describe(*reply)) : "nothing");
        EXPECT_TRUE(reply && reply->path == "/ksmps");
    }
    waitForClients(2);

    // 9 and 50 simultaneous connections.
    for (int total : {9, 50}) {
        std::vector<std::unique_ptr<RawSocketClient>> connections;
        int accepted = 0;
        int refused = 0;
        for (int k = 2; k < total; ++k) {
            auto connection = std::make_unique<RawSocketClient>();
            if (!connection->connect(server.port())) continue;
            connections.push_back(std::move(connection));
        }
        for (auto& connection : connections) {
            int32_t first = -1;
            if (greeted(*connection, &first)) (first == 1 ? accepted : refused)++;
        }
        record(std::to_string(total) + " simultaneous connections",
               std::to_string(accepted) + " more greeted, " + std::to_string(refused) + " refused");
        EXPECT_EQ(accepted, 6);
        EXPECT_EQ(refused, total - 8);
        connections.clear();
        waitForClients(2);
        RawSocketClient later;
        int32_t first = -1;
        EXPECT_TRUE(later.connect(server.port()) && greeted(later, &first) && first == 1);
    }
    waitForClients(2);

    // Names that try to leave the working directory or carry control
    // characters.
    for (const std::string& name : {std::string("a/b"), std::string(".."), std::string("../up"),
                                    std::string("ctl\x01\x1b"), std::string("/"), std::string("."),
                                    std::string("tab\tnew\nline")}) {
        runCase("/new named \"" + shorten(name) + "\"", frame("/new", {As(name)}));
        runCase("orchestra_string in \"" + shorten(name) + "\"",
                frame("/" + name + "/setup/orchestra_string", {As("main"), As(kOrchestra)}));
        runCase("orchestra reference named \"" + shorten(name) + "\"",
                frame("/raw/setup/orchestra_string", {As(name), As(kOrchestra)}));
        runCase("score reference named \"" + shorten(name) + "\"",
                frame("/raw/setup/score_string", {As(name), As("f0 1\n")}));
    }
    runCase("orchestra reference escaping with ../",
            frame("/raw/setup/orchestra_string", {As("../../escape"), As(kOrchestra)}));
    runCase("instance named \"..\" writes its orchestra",
            frame("/../setup/orchestra_string", {As("main"), As(kOrchestra)}));

    printTable();

    // The server-wide shutdown, with arguments it does not take, still ends
    // the server in order. Nothing was written outside the working
    // directory; inside it, only texts that a later text replaced remain.
    ASSERT_TRUE(client.sendBytes(frame("/shutdown", {Ai(1), As("x"), Ab("y")})));
    EXPECT_EQ(server.waitForExit(15.0), 0) << server.output();
    EXPECT_TRUE(strayFiles().empty());
    std::string unexpected;
    for (const auto& entry : fs::directory_iterator(workDirectory())) {
        const std::string name = entry.path().filename();
        if (name.rfind("_raw_", 0) != 0) unexpected += shorten(name) + " ";
    }
    EXPECT_TRUE(unexpected.empty()) << unexpected;
}

// The server deletes the orchestras and scores it wrote as soon as another
// file replaces them, and with the instance the ones the setup names at
// that moment; a file the client named itself is never deleted. Nothing is
// written outside the working directory.
TEST_F(MalformedInputTest, WrittenFilesStayInsideAndOnlyTheNamedOnesAreDeleted) {
    const auto exists = [this](const std::string& name) { return fs::exists(fs::path(workDirectory()) / name); };
    {
        std::ofstream given(fs::path(workDirectory()) / "given.sco");
        given << "f0 1\n";
    }
    for (const auto& message : {frame("/new", {As("marker")}), frame("/marker/sequencer/set_tempo", {Af(kSyncTempo)}),
                                frame("/new", {As("piano")}),
                                frame("/piano/setup/orchestra_string", {As("main"), As(kOrchestra)}),
                                frame("/piano/setup/score_string", {As("main"), As("f0 1\n")})}) {
        ASSERT_TRUE(client.sendBytes(message));
    }
    answerTo(client, frame("/piano/setup/orchestra_string", {As("other"), As(kOrchestra)}));
    EXPECT_FALSE(exists("_piano_main.orc"));
    EXPECT_TRUE(exists("_piano_other.orc"));
    answerTo(client, frame("/piano/setup/score_file", {As("given"), As("given.sco")}));
    EXPECT_FALSE(exists("_piano_main.sco"));
    EXPECT_EQ(answerTo(client, frame("/piano/setup/initialize")), "nothing");

    answerTo(client, frame("/piano/shutdown"));
    EXPECT_FALSE(exists("_piano_other.orc"));
    EXPECT_TRUE(exists("given.sco"));
}

// Setups that would hang or crash the server's own engine: each fails
// initialize with code 4 and a reason, quickly, and the server serves on.
TEST_F(MalformedInputTest, HostileSetupsFailTheirCompileOnly) {
    ASSERT_EQ(mkfifo((fs::path(workDirectory()) / "pipe.sco").c_str(), 0600), 0);
    for (const auto& message : {frame("/new", {As("marker")}), frame("/marker/sequencer/set_tempo", {Af(kSyncTempo)}),
                                frame("/new", {As("piano")})}) {
        ASSERT_TRUE(client.sendBytes(message));
    }
    const std::string fragileHeader = "sr = 44100\nksmps = 32\nnchnls = 1100\n0dbfs = 1\ninstr 1\nendin\n";
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> setup;
    } rows[] = {
        {"score_file /dev/zero",
         {frame("/piano/setup/orchestra_string", {As("main"), As(kOrchestra)}),
          frame("/piano/setup/score_file", {As("main"), As("/dev/zero")})}},
        {"score_file a FIFO", {frame("/piano/setup/score_file", {As("main"), As("pipe.sco")})}},
        {"orchestra_file /dev/urandom",
         {frame("/piano/setup/orchestra_file", {As("main"), As("/dev/urandom")}),
          frame("/piano/setup/score_string", {As("main"), As("f0 10\n")})}},
        {"orchestra_file a directory", {frame("/piano/setup/orchestra_file", {As("main"), As(".")})}},
        {"nchnls = 1100", {frame("/piano/setup/orchestra_string", {As("main"), As(fragileHeader)})}},
    };
    for (const auto& row : rows) {
        for (const auto& message : row.setup) answerTo(client, message);
        const std::string answer = answerTo(client, frame("/piano/setup/initialize"));
        record(std::string("hostile setup: ") + row.name, answer);
        EXPECT_EQ(answer.rfind("/server/error ,iss 4 \"/initialize - failed to compile\\n\"", 0), 0u) << row.name;
    }
}

// Scores that crash Csound's score reader (a b, v or C statement without
// its number, a macro that expands to one, a .csd carrying one) are tried in
// a process of their own first and refused with the reason; scores Csound
// plays, comments and macros included, compile as before. The server and
// the instance stay usable throughout.
TEST_F(MalformedInputTest, ScoresThatWouldCrashTheEngineAreRefused) {
    for (const auto& message : {frame("/new", {As("marker")}), frame("/marker/sequencer/set_tempo", {Af(kSyncTempo)}),
                                frame("/new", {As("piano")}),
                                frame("/piano/setup/orchestra_string", {As("main"), As(kOrchestra)})}) {
        ASSERT_TRUE(client.sendBytes(message));
    }
    for (const char* score : {"b", "v\ni1 0 1\n", "C ; no number\n", "#define X #b#\n$X\ni1 0 1\n"}) {
        answerTo(client, frame("/piano/setup/score_string", {As("main"), As(score)}));
        const std::string answer = answerTo(client, frame("/piano/setup/initialize"));
        EXPECT_EQ(answer.rfind("/server/error ,iss 4 \"/initialize - failed to compile\\n\"", 0), 0u) << score;
        EXPECT_TRUE(serverAnswers()) << score;
    }
    for (const char* score : {"b 1\nv 1\nf0 10\n", "f0 10\nB\n", "i1 0 1 b\n", "/* Bass line */\nf0 10\n",
                              "#define BASS #1#\nf0 $BASS\n"}) {
        answerTo(client, frame("/piano/setup/score_string", {As("main"), As(score)}));
        EXPECT_EQ(answerTo(client, frame("/piano/setup/initialize")), "nothing") << score;
        EXPECT_EQ(answerTo(client, frame("/piano/setup/is_initialized")), "/setup/is_initialized ,i 1") << score;
    }
}

}  // namespace
