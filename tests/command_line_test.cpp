// The command line: parsing as a table, and the built binary's output and
// exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "shell/Tamberlo.h"
#include "support/Process.h"

namespace {

// Every member is an int and the struct is filled by position, in parse(), kDefaults and the case
// tables. Changing the order here without changing those would compile and swap values unnoticed.
struct Settings {
    int port, period, debug, rate, messages, threads;
};

// What one parse leaves behind: the settings afterwards, the parser's return value and everything
// it wrote to standard output.
struct Parsed {
    Settings settings;
    int result;
    std::string printed;
};

// Runs the parser in this process on a fresh server. The program name goes in front because flags
// start at index 1 of an argument vector. No null pointer closes the array, so the count passed
// along is its only end mark.
Parsed parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "tamberlo");
    Tamberlo server{};
    // These six values must stay equal to kDefaults: rows whose arguments change nothing expect to
    // get them back.
    server.port = 7000;
    server.periodSize = 2000;
    server.debugMode = 1;
    server.sampleRate = 44100;
    server.messagesEnabled = 1;
    server.renderThreads = 0;
    // GoogleTest allows one capture of standard output at a time, so each capture has to be
    // fetched before the next parse() begins.
    testing::internal::CaptureStdout();
    // The cast only satisfies the parameter type. The strings are literals, so writing to them
    // would be undefined behaviour.
    const int result =
        Tamberlo_parseCommandLine(&server, static_cast<int>(arguments.size()), const_cast<char**>(arguments.data()));
    const std::string out = testing::internal::GetCapturedStdout();
    return {{server.port, server.periodSize, server.debugMode, server.sampleRate, server.messagesEnabled,
             server.renderThreads},
            result,
            out};
}

// One row: the words after the program name, all six settings expected afterwards, and the exact
// text printed.
struct ParseCase {
    std::vector<const char*> arguments;
    Settings expected;
    std::string printed;
};

// The starting values that parse() sets, in the member order of Settings.
constexpr Settings kDefaults{7000, 2000, 1, 44100, 1, 0};

TEST(CommandLine, FlagsValuesAndUnknownFlags) {
    // A flag that is the last word has no value and is passed over in silence, even an unknown
    // one: "-x" prints nothing, while "-x 5" is reported. An unknown flag does not use up the word
    // after it, so in "-x -port 80" the port still becomes 80. A repeated flag keeps its last
    // value, and a word without a dash is skipped without a message.
    const std::vector<ParseCase> cases = {
        {{}, kDefaults, ""},
        {{"-port", "9000", "-period", "256", "-debug", "0", "-sr", "48000", "-msgs", "0", "-threads", "2"},
         {9000, 256, 0, 48000, 0, 2}, ""},
        {{"-port"}, kDefaults, ""},
        {{"-x", "5"}, kDefaults, "Unknown flag: -x\n"},
        {{"-x", "-port", "80"}, {80, 2000, 1, 44100, 1, 0}, "Unknown flag: -x\n"},
        {{"-x"}, kDefaults, ""},
        {{"-helpme", "1"}, kDefaults, "Unknown flag: -helpme\n"},
        {{"-helpme"}, kDefaults, ""},
        {{"-port", "1", "-port", "2"}, {2, 2000, 1, 44100, 1, 0}, ""},
        {{"plain", "-sr", "22050"}, {7000, 2000, 1, 22050, 1, 0}, ""},
        // The ends of every range.
        {{"-port", "65535", "-period", "16", "-sr", "8000", "-threads", "64", "-debug", "2147483647"},
         {65535, 16, 2147483647, 8000, 1, 64}, ""},
        {{"-port", "1", "-period", "8192", "-sr", "192000", "-threads", "0", "-msgs", "7"},
         {1, 8192, 1, 192000, 7, 0}, ""},
    };
    for (const auto& c : cases) {
        // The checks below are shared by all rows, so the trace is what tells which arguments
        // failed.
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Parsed parsed = parse(c.arguments);
        EXPECT_EQ(parsed.result, 0);
        EXPECT_EQ(parsed.settings.port, c.expected.port);
        EXPECT_EQ(parsed.settings.period, c.expected.period);
        EXPECT_EQ(parsed.settings.debug, c.expected.debug);
        EXPECT_EQ(parsed.settings.rate, c.expected.rate);
        EXPECT_EQ(parsed.settings.messages, c.expected.messages);
        EXPECT_EQ(parsed.settings.threads, c.expected.threads);
        EXPECT_EQ(parsed.printed, c.printed);
    }
}

// A numeric value that is not a whole number in its flag's range ends the
// parse with one line naming the flag, the value and the range.
TEST(CommandLine, NumbersOutsideTheirRangeOrNotWholeAreRefused) {
    // The whole text must be a number: "80x", " 80" and the empty string are refused, not read as
    // 80 or 0. A word in value position is taken as the value even if it looks like a flag, as in
    // "-port -help". The row with three flags shows that the parse stops at the first bad number:
    // "-sr 0" is reported, and "-port abc" after it is never mentioned.
    const struct {
        std::vector<const char*> arguments;
        std::string printed;
    } cases[] = {
        {{"-port", "abc"}, "Invalid value for -port: \"abc\" (a whole number from 1 to 65535)\n"},
        {{"-port", "0"}, "Invalid value for -port: \"0\" (a whole number from 1 to 65535)\n"},
        {{"-port", "65536"}, "Invalid value for -port: \"65536\" (a whole number from 1 to 65535)\n"},
        {{"-port", "-help"}, "Invalid value for -port: \"-help\" (a whole number from 1 to 65535)\n"},
        {{"-port", "80x"}, "Invalid value for -port: \"80x\" (a whole number from 1 to 65535)\n"},
        {{"-port", " 80"}, "Invalid value for -port: \" 80\" (a whole number from 1 to 65535)\n"},
        {{"-port", ""}, "Invalid value for -port: \"\" (a whole number from 1 to 65535)\n"},
        {{"-period", "abc"}, "Invalid value for -period: \"abc\" (a whole number from 16 to 8192)\n"},
        {{"-period", "15"}, "Invalid value for -period: \"15\" (a whole number from 16 to 8192)\n"},
        {{"-period", "256.5"}, "Invalid value for -period: \"256.5\" (a whole number from 16 to 8192)\n"},
        {{"-sr", "abc"}, "Invalid value for -sr: \"abc\" (a whole number from 8000 to 192000)\n"},
        {{"-sr", "192001"}, "Invalid value for -sr: \"192001\" (a whole number from 8000 to 192000)\n"},
        {{"-threads", "-1"}, "Invalid value for -threads: \"-1\" (a whole number from 0 to 64)\n"},
        {{"-threads", "65"}, "Invalid value for -threads: \"65\" (a whole number from 0 to 64)\n"},
        {{"-debug", "-1"}, "Invalid value for -debug: \"-1\" (a whole number, 0 or more)\n"},
        {{"-msgs", "yes"}, "Invalid value for -msgs: \"yes\" (a whole number, 0 or more)\n"},
        {{"-debug", "99999999999"}, "Invalid value for -debug: \"99999999999\" (a whole number, 0 or more)\n"},
        {{"-jack-noconnect", "2"}, "Invalid value for -jack-noconnect: \"2\" (a whole number from 0 to 1)\n"},
        {{"-x", "1", "-sr", "0", "-port", "abc"},
         "Unknown flag: -x\nInvalid value for -sr: \"0\" (a whole number from 8000 to 192000)\n"},
        {{"-unconfined", "2"}, "Invalid value for -unconfined: \"2\" (a whole number from 0 to 1)\n"},
        {{"-auth-timeout", "0"}, "Invalid value for -auth-timeout: \"0\" (a whole number from 1 to 86400)\n"},
        {{"-frame-timeout", "x"}, "Invalid value for -frame-timeout: \"x\" (a whole number from 1 to 86400)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Parsed parsed = parse(c.arguments);
        // Only the return value and the text are checked here, so these rows say nothing about
        // settings changed before the refusal.
        EXPECT_EQ(parsed.result, 1);
        EXPECT_EQ(parsed.printed, c.printed);
    }
}

// Repeats three of the refusals with the built binary, to show that the parser's result of 1
// becomes the exit status of the process.
TEST(CommandLine, TheServerEndsWithStatusOneOnAnInvalidNumber) {
    for (const auto& [flag, value] : {std::pair{"-period", "abc"}, std::pair{"-sr", "abc"}, std::pair{"-port", "abc"}}) {
        ProcessResult result = runProcess(TAMBERLO_BINARY, {flag, value, "-device", "clock"});
        EXPECT_EQ(result.exitStatus, 1) << flag;
        // Searching backwards from position 0 can only match at index 0, so this asks whether the
        // output starts with the message. Nothing may be printed before it.
        EXPECT_EQ(result.output.rfind(std::string("Invalid value for ") + flag + ": \"abc\"", 0), 0u) << result.output;
    }
}

// The list ends in a second "-device" without a value, which must leave the "clock" set earlier in
// place.
TEST(CommandLine, DeviceRecordBindAndThreadsTakeTheirValues) {
    const char* arguments[] = {"tamberlo", "-device",    "clock",    "-record", "out.wav",
                               "-bind",    "127.0.0.1", "-threads", "3",       "-device"};
    Tamberlo server{};
    // The old name is one character longer than "clock", so a copy that lost its terminator would
    // show up as "clock0".
    std::snprintf(server.deviceName, sizeof server.deviceName, "hw:0,0");
    // The count is written by hand and must match the ten entries of the array, including the last
    // "-device".
    Tamberlo_parseCommandLine(&server, 10, const_cast<char**>(arguments));
    EXPECT_EQ(server.renderThreads, 3);
    EXPECT_STREQ(server.deviceName, "clock");
    EXPECT_STREQ(server.recordPath, "out.wav");
    EXPECT_STREQ(server.bindAddress, "127.0.0.1");
}

// The device name is kept whole, with its "jack:" prefix, and is not split by the parser.
TEST(CommandLine, JackDeviceAndNoConnectTakeTheirValues) {
    const char* arguments[] = {"tamberlo", "-device", "jack:voices", "-jack-noconnect", "1"};
    Tamberlo server{};
    Tamberlo_parseCommandLine(&server, 5, const_cast<char**>(arguments));
    EXPECT_STREQ(server.deviceName, "jack:voices");
    EXPECT_EQ(server.jackNoConnect, 1);
}

// The help test compares this text character by character with the start of the output, so a
// change to the program's usage has to be made here too.
const char* const kUsage =
    "usage: tamberlo [-port num] [-sr sample_rate] [-period period_size] [-debug mode] [-msgs active]\n"
    "       tamberlo [-device alsa_pcm_name|clock] [-record file.wav] [-bind address] [-threads count]\n"
    "       tamberlo [-read dir]... [-unconfined 1] [-password-file path] [-auth-timeout s] [-frame-timeout s]\n"
    "       tamberlo [-disk-limit MiB] [-instance-limit n] [-track-limit n] [-event-limit n]\n"
    "       tamberlo [-period-event-limit n] [-table-limit points] [-instance-table-limit points]\n"
    "       tamberlo [-device jack|jack:client_name] [-jack-noconnect 1]\n";

// The output without the lines about confinement and who may connect,
// which come before the banner.
std::string withoutSecurityLines(const std::string& output) {
    std::string kept;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // Moves the end past the newline, so that each line keeps its own and the next search
        // starts behind it; without the + 1 the loop would stand still. For "Warning: a\nX" the
        // newline is at 10, so the first line is 0 to 11. The second has no newline and ends at
        // the size, 12.
        end = end == std::string::npos ? output.size() : end + 1;
        const std::string line = output.substr(start, end - start);
        if (line.rfind("Confinement: ", 0) != 0 && line.rfind("Warning: ", 0) != 0) kept += line;
        start = end;
    }
    return kept;
}

// Each spelling of help, anywhere a flag may stand, prints the usage and a
// line per flag saying what it does, and starts no server.
TEST(CommandLine, HelpPrintsUsageAndExitsWithOneWithoutBanner) {
    // Help is asked for alone, after a valid pair and before one.
    const std::vector<std::vector<std::string>> spellings = {
        {"-help"}, {"-h"}, {"--help"}, {"-port", "80", "-help"}, {"-port", "80", "--help"}, {"-h", "-port", "80"}};
    for (const std::vector<std::string>& arguments : spellings) {
        SCOPED_TRACE(arguments.front());
        ProcessResult result = runProcess(TAMBERLO_BINARY, arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output.rfind(kUsage, 0), 0U) << result.output;
        EXPECT_EQ(result.output.find("Tamberlo v"), std::string::npos);
        EXPECT_EQ(result.output.find("Accepting"), std::string::npos);
        // The newline and two spaces in the search text keep the usage lines at the top from
        // matching. The space after the flag keeps "-period" from matching "-period-event-limit".
        for (const char* flag : {"-port", "-bind", "-sr", "-period", "-debug", "-msgs", "-device", "-jack-noconnect",
                                 "-record", "-threads", "-read", "-unconfined", "-password-file", "-auth-timeout",
                                 "-frame-timeout", "-disk-limit", "-instance-limit", "-track-limit", "-event-limit",
                                 "-period-event-limit", "-table-limit", "-instance-table-limit", "--help,"}) {
            // "  -flag value   what it does" ("--help," heads its line of
            // spellings): the flag starts a line and a
            // description follows on that line.
            const size_t at = result.output.find(std::string("\n  ") + flag + " ");
            // Must stop the test on failure, because the next search starts from this position.
            ASSERT_NE(at, std::string::npos) << flag;
            // The position found is the newline before the flag, so the search for the end of the
            // line starts one further on.
            const size_t end = result.output.find('\n', at + 1);
            // The distance includes that newline and two spaces, so at least 18 characters must
            // follow the flag. For "-sr" it has to be more than 23, of which 6 are newline, indent
            // and flag.
            EXPECT_GT(end - at, std::strlen(flag) + 20) << flag;
        }
    }
}

// Holds a loopback port so that the server stops right after its banner.
class BusyPort {
public:
    // The address is zeroed, so it asks for port 0 and the kernel picks a free one. The number is
    // known only after bind, which is why getsockname comes last.
    BusyPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(socket_, 1);
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        // The port is stored in network byte order and must be converted: 7000 would read as 22555
        // on a little-endian machine.
        port_ = std::to_string(ntohs(address.sin_port));
    }
    // Closing gives the port back, so the object has to outlive every server run that should find
    // it taken.
    ~BusyPort() { close(socket_); }
    const std::string& port() const { return port_; }

private:
    int socket_;
    std::string port_;
};

TEST(CommandLine, BannerShowsVersionAndSettings) {
    BusyPort busy;
    const std::string port = busy.port();
    struct BannerCase {
        std::vector<std::string> arguments;
        std::string start;
    };
    // A last "-x" adds no line, while "-x 5" puts its message ahead of the banner. The first row
    // shows that debug mode and messages are both 1 when no flag sets them.
    const std::vector<BannerCase> cases = {
        {{"-port", port},
         "Tamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 1\n"
         "Sending Csound Messages To Clients: 1\n"},
        {{"-port", port, "-debug", "0", "-msgs", "0", "-x"},
         "Tamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 0\n"
         "Sending Csound Messages To Clients: 0\n"},
        {{"-port", port, "-x", "5"},
         "Unknown flag: -x\nTamberlo v1.6 started\nuse: tamberlo -help for options\nDebug Mode: 1\n"
         "Sending Csound Messages To Clients: 1\n"},
    };
    for (const auto& c : cases) {
        ProcessResult result = runProcess(TAMBERLO_BINARY, c.arguments);
        // Only as many characters as the expected start are compared, so whatever follows the
        // settings is left open.
        EXPECT_EQ(withoutSecurityLines(result.output).substr(0, c.start.size()), c.start) << result.output;
        EXPECT_EQ(result.exitStatus, 1);
    }
}

}  // namespace

TEST(CommandLine, SecurityFlagsTakeTheirValues) {
    // "-read" appears twice with other flags in between: its values add up in the order given,
    // where other flags would replace theirs.
    std::vector<const char*> arguments = {"tamberlo", "-read", "/srv/a", "-unconfined", "1", "-password-file",
                                          "/etc/tamberlo/secret", "-read", "b", "-auth-timeout", "2",
                                          "-frame-timeout", "3"};
    Tamberlo server{};
    EXPECT_EQ(Tamberlo_parseCommandLine(&server, static_cast<int>(arguments.size()), const_cast<char**>(arguments.data())),
              0);
    // Stops the test if the count is wrong, since the lines below index the list.
    ASSERT_EQ(server.readDirectoryCount, 2);
    EXPECT_STREQ(server.readDirectories[0], "/srv/a");
    EXPECT_STREQ(server.readDirectories[1], "b");
    EXPECT_EQ(server.unconfined, 1);
    EXPECT_STREQ(server.passwordPath, "/etc/tamberlo/secret");
    EXPECT_EQ(server.authTimeoutSeconds, 2);
    EXPECT_EQ(server.frameTimeoutSeconds, 3);

    // One -read more than the folders kept is refused with one line.
    std::vector<const char*> many = {"tamberlo"};
    // The loop includes its upper bound and so adds one pair more than fits: 17 for a maximum of
    // 16.
    for (int32_t i = 0; i <= TAMBERLO_MAX_READ_DIRECTORIES; ++i) many.insert(many.end(), {"-read", "/srv"});
    // A fresh server is needed, as the one above already holds two folders.
    Tamberlo full{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Tamberlo_parseCommandLine(&full, static_cast<int>(many.size()), const_cast<char**>(many.data())), 1);
    // The 16 is written out here, so changing the constant means changing this text as well.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Too many -read folders: at most 16\n");
}
