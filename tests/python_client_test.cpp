// The user-facing side checked against the real server: the Python client's
// own unit tests, every example script, and docs/protocol.md, whose command
// and error tables are sent to a running server row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/OscTestClient.h"
#include "support/Process.h"
#include "support/ServerProcess.h"
#include "support/WavFile.h"

namespace {

// Runs Python scripts from the source tree against freshly started servers and replays the
// protocol reference as real OSC traffic. The example tests start a server in a temporary
// directory, run one script against its port and judge the exit status, the output or the recorded
// WAV. The reference tests turn the Markdown tables into command and error rows, send each row's
// example, and compare what comes back with what the row documents. Sends and replies are paired
// through a probe query whose answer marks the end of a row's replies. Rows run in document order
// on one server, so earlier rows create the state later ones need, and the shutdown rows are held
// back to the end.
const std::string kSourceDir = TAMBERLO_SOURCE_DIR;
const std::string kPython = "/usr/bin/python3";

// -B: no bytecode caches written into the source tree.
ProcessResult runPython(const std::string& script, const std::vector<std::string>& arguments,
                        int timeoutSeconds = 90) {
    // The interpreter's own option has to stand before the script path; what follows the path
    // reaches the script as its arguments. `script` is relative to the source root.
    std::vector<std::string> all{"-B", kSourceDir + "/" + script};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProcess(kPython, all, timeoutSeconds);
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// ---------------------------------------------------------------------------
// The Python client's unit tests (codec, framing, reader thread, liblo interop)

TEST(PythonClient, UnitTestsPass) {
    ProcessResult result = runPython("clients/python/test_tamberlo.py", {});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    // The exit status alone would also be 0 for a script that ran no tests and printed no summary,
    // so the summary line starting with OK is required too.
    EXPECT_NE(result.output.find("\nOK"), std::string::npos) << result.output;
}

// ---------------------------------------------------------------------------
// The examples, each against a server of its own

class ExampleTest : public ::testing::Test {
protected:
    // The directory given to the server is also where tests look for the files it records, which
    // is why they can pass a bare name such as "first.wav" to -record and read it back through
    // directory.file().
    bool startServer(const std::vector<std::string>& arguments = {}) {
        return server.start(arguments, directory.path());
    }
    ProcessResult runExample(const std::string& name) {
        return runPython("examples/" + name, {"--host", "127.0.0.1", "--port", std::to_string(server.port())});
    }
    // Asks for the exit over a connection of its own, so it works after the example's client has
    // gone. The result is -1 when no connection can be made, otherwise whatever waitForExit()
    // reports; tests expect 0.
    int shutDownServer() {
        OscTestClient client;
        if (!client.connect(server.port())) return -1;
        client.send("/shutdown");
        return server.waitForExit(15);
    }

    // Declared before `server` on purpose: members are destroyed in reverse order, so the server
    // object goes first and its directory is still there while that happens.
    TemporaryDirectory directory;
    ServerProcess server;
};

// Frequency estimated from upward zero crossings of the left channel over the
// frames whose level is at least a tenth of the peak.
double estimatedFrequency(const WavFile& wav, int16_t peak) {
    // `first` starts past the last frame as a marker for "nothing loud enough yet". If no frame
    // qualifies, or just one does, `first >= last` holds and the function returns 0 instead of
    // dividing by zero.
    size_t first = wav.frames(), last = 0;
    for (size_t frame = 0; frame < wav.frames(); ++frame) {
        // Samples are interleaved, so frame * 2 is the left channel of a stereo file; with another
        // channel count the index would be wrong. Widening to int before abs() keeps -32768 from
        // overflowing.
        if (std::abs(int(wav.samples[frame * 2])) >= peak / 10) {
            first = std::min(first, frame);
            last = frame;
        }
    }
    if (first >= last) return 0.0;
    int crossings = 0;
    for (size_t frame = first + 1; frame <= last; ++frame) {
        if (wav.samples[(frame - 1) * 2] < 0 && wav.samples[frame * 2] >= 0) ++crossings;
    }
    // Crossings per frame times frames per second. For a 440 Hz tone lasting two seconds at 44100
    // Hz that is about 880 crossings over 88200 frames: 880 * 44100 / 88200 = 440.
    return crossings * double(wav.sampleRate) / double(last - first);
}

// The rhythm's bundles, each sent 100 ms ahead, start on their frames: the
// example checks its onsets in the recording itself.
TEST_F(ExampleTest, TimedRhythmLandsOnItsGrid) {
    ASSERT_TRUE(startServer({"-debug", "0", "-record", "rhythm.wav"})) << server.output();
    // The script gets the path of the recording as well as the port, because it reads the file
    // itself while the server is still running; the shutdown comes afterwards.
    ProcessResult result = runPython("examples/timed_rhythm.py", {"--host", "127.0.0.1", "--port",
                                                                  std::to_string(server.port()), "--recording",
                                                                  directory.file("rhythm.wav")});
    EXPECT_EQ(result.exitStatus, 0) << result.output << "\nserver:\n" << server.output();
    EXPECT_NE(result.output.find("largest: "), std::string::npos) << result.output;
    EXPECT_EQ(shutDownServer(), 0) << server.output();
}

TEST_F(ExampleTest, FirstPieceRecordsItsSine) {
    ASSERT_TRUE(startServer({"-debug", "0", "-record", "first.wav"})) << server.output();
    ProcessResult result = runExample("first_piece.py");
    EXPECT_EQ(result.exitStatus, 0) << result.output << "\nserver:\n" << server.output();
    // The server has to be gone before the file is read below, so that nothing is still being
    // written to the recording when its length and samples are judged.
    EXPECT_EQ(shutDownServer(), 0) << server.output();

    WavFile wav = readWavFile(directory.file("first.wav"));
    ASSERT_TRUE(wav.valid()) << wav.error;
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 44100);
    int16_t peak = 0;
    for (int16_t sample : wav.samples) peak = std::max<int16_t>(peak, int16_t(std::abs(int(sample))));
    // The example plays amplitude 0.3: about 9830 at full scale 32767.
    EXPECT_GT(peak, 8000);
    EXPECT_LT(peak, 11000);
    // The peak is passed on because the estimate ignores frames below a tenth of it, which keeps
    // silence before and after the note from lowering the result.
    EXPECT_NEAR(estimatedFrequency(wav, peak), 440.0, 5.0);
    // The note lasts two seconds.
    EXPECT_GE(wav.frames(), size_t(2 * 44100));
}

TEST_F(ExampleTest, SequencerPatternRuns) {
    ASSERT_TRUE(startServer({"-debug", "0"})) << server.output();
    ProcessResult result = runExample("sequencer_pattern.py");
    EXPECT_EQ(result.exitStatus, 0) << result.output << "\nserver:\n" << server.output();
}

TEST_F(ExampleTest, MidiNotesRun) {
    ASSERT_TRUE(startServer({"-debug", "0"})) << server.output();
    ProcessResult result = runExample("midi_notes.py");
    EXPECT_EQ(result.exitStatus, 0) << result.output << "\nserver:\n" << server.output();
}

TEST_F(ExampleTest, TwoClientsShareAnInstance) {
    ASSERT_TRUE(startServer({"-debug", "0"})) << server.output();
    ProcessResult result = runExample("two_clients.py");
    EXPECT_EQ(result.exitStatus, 0) << result.output << "\nserver:\n" << server.output();
}

// Both connections of the example authenticate with the file's secret; a
// client without it is told that the server wants one.
TEST_F(ExampleTest, TwoClientsAuthenticateWithThePasswordFile) {
    TemporaryDirectory secrets;
    writeFile(secrets.file("password"), "a secret of this run\n");
    ASSERT_TRUE(startServer({"-debug", "0", "-password-file", secrets.file("password")})) << server.output();
    // Both runs below use this address and the same server, so the password option is the only
    // difference between the run that must succeed and the one that must fail.
    const std::vector<std::string> address = {"--host", "127.0.0.1", "--port", std::to_string(server.port())};
    std::vector<std::string> withPassword = address;
    withPassword.insert(withPassword.end(), {"--password-file", secrets.file("password")});
    ProcessResult result = runPython("examples/two_clients.py", withPassword);
    EXPECT_EQ(result.exitStatus, 0) << result.output << "\nserver:\n" << server.output();
    result = runPython("examples/two_clients.py", address);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_NE(result.output.find("the server requires a password"), std::string::npos) << result.output;
}

// ---------------------------------------------------------------------------
// docs/protocol.md, parsed and sent

// A message in the reference's notation: address, type tags, values, for
// example `/piano/event sfff "i" 1 0 2`. In replies the values may be left out.
struct DocMessage {
    std::string address;
    // One letter per argument. With a repeated group this holds just the part in front of it,
    // which may be empty.
    std::string types;
    std::vector<OscValue> values;
    // Tells "no values documented" from documented values. When it is false a reply is compared by
    // address and types only, which suits replies whose values vary from run to run.
    bool valuesGiven = false;
    // "i(siiii)*": `types`, then this group any number of times.
    std::string repeatedGroup;
};

// Reads the text in one pass: the address up to the first space, the type tags up to the next,
// then one value per tag. Returns nullopt and fills `error` on a malformed text, and leaves
// `error` untouched on success. For `/piano/event sfff "i" 1 0 2` the first space is at 12 and the
// second at 17, which gives the tags "sfff" and four values.
std::optional<DocMessage> parseNotation(const std::string& text, std::string& error) {
    DocMessage message;
    size_t at = text.find(' ');
    message.address = text.substr(0, at);
    if (at == std::string::npos) return message;
    size_t tagsEnd = text.find(' ', at + 1);
    message.types = text.substr(at + 1, tagsEnd == std::string::npos ? std::string::npos : tagsEnd - at - 1);
    const size_t group = message.types.find('(');
    if (group != std::string::npos && message.types.ends_with(")*")) {
        // Drops the opening bracket and the closing ")*", three characters in all. In "i(siiii)*",
        // nine long with the bracket at 1, this takes 9 - 1 - 3 = 5 characters from position 2,
        // "siiii", and the resize below leaves "i".
        message.repeatedGroup = message.types.substr(group + 1, message.types.size() - group - 3);
        message.types.resize(group);
        if (message.repeatedGroup.find_first_not_of("ifsb") == std::string::npos &&
            message.types.find_first_not_of("ifsb") == std::string::npos) {
            return message;
        }
        error = "repeated group '" + message.repeatedGroup + "' in: " + text;
        return std::nullopt;
    }
    // A shape alone may name the 64-bit types (a reply whose values vary).
    if (message.types.find_first_not_of("ifsbhdt") != std::string::npos) {
        error = "type tags '" + message.types + "' in: " + text;
        return std::nullopt;
    }
    size_t cursor = tagsEnd == std::string::npos ? text.size() : tagsEnd;
    auto skipSpaces = [&] { while (cursor < text.size() && text[cursor] == ' ') ++cursor; };
    skipSpaces();
    if (cursor == text.size()) return message;  // shape only
    // Values can be written for fewer types than a bare shape may name: h, d and t pass the check
    // above but have no parsing below, so they are refused as soon as a value follows.
    if (message.types.find_first_not_of("ifsb") != std::string::npos) {
        error = "values for type tags '" + message.types + "' in: " + text;
        return std::nullopt;
    }
    message.valuesGiven = true;
    for (char tag : message.types) {
        skipSpaces();
        if (cursor >= text.size()) {
            error = "too few values in: " + text;
            return std::nullopt;
        }
        // Texts are scanned character by character because they may contain spaces, which would
        // end a numeric token.
        if (tag == 's') {
            if (text[cursor] != '"') {
                error = "a text must be quoted in: " + text;
                return std::nullopt;
            }
            std::string value;
            for (++cursor; cursor < text.size() && text[cursor] != '"'; ++cursor) {
                // `\n` becomes a newline and any other escaped character stands for itself, so
                // `\"` does not end the text and `\\` gives one backslash.
                if (text[cursor] == '\\' && cursor + 1 < text.size()) {
                    char escaped = text[++cursor];
                    value += escaped == 'n' ? '\n' : escaped;
                } else {
                    value += text[cursor];
                }
            }
            // The loop stops either on the closing quote or at the end of the text; reaching the
            // end means the quote was missing.
            if (cursor >= text.size()) {
                error = "unterminated text in: " + text;
                return std::nullopt;
            }
            ++cursor;
            message.values.push_back(S(value));
            continue;
        }
        size_t end = text.find(' ', cursor);
        std::string token = text.substr(cursor, end == std::string::npos ? std::string::npos : end - cursor);
        cursor = end == std::string::npos ? text.size() : end;
        char* parsedEnd = nullptr;
        if (tag == 'i') {
            long value = std::strtol(token.c_str(), &parsedEnd, 10);
            message.values.push_back(I(int32_t(value)));
        } else {
            double value = std::strtod(token.c_str(), &parsedEnd);
            message.values.push_back(F(float(value)));
        }
        // strtol and strtod stop at the first character they cannot use, so anything left over, as
        // in "12x", makes the token invalid. The value already pushed does no harm because the
        // whole message is discarded.
        if (token.empty() || *parsedEnd != '\0') {
            error = "not a number '" + token + "' in: " + text;
            return std::nullopt;
        }
    }
    skipSpaces();
    // Each tag has taken one value by now, so remaining text means the row lists more values than
    // tags.
    if (cursor != text.size()) {
        error = "more values than type tags in: " + text;
        return std::nullopt;
    }
    return message;
}

enum class ReplyTo { Nobody, Sender, All };

// One checked row of the command table. `reply` has a meaning only when `replyTo` is not Nobody;
// otherwise it stays empty.
struct CommandRow {
    // Counted from 1, as an editor shows it, so a failure message leads straight to the row in the
    // document.
    int line = 0;
    std::string command;  // the address pattern, with ‹placeholders›
    DocMessage example;
    ReplyTo replyTo = ReplyTo::Nobody;
    DocMessage reply;
};

// One checked row of the error table. Examples before the last prepare the state in which the last
// one fails.
struct ErrorRow {
    int line = 0;
    std::string command;
    std::vector<DocMessage> examples;  // the last one causes the error
    int32_t code = -1;
    std::string text;
};

struct ProtocolDoc {
    std::vector<CommandRow> commands;
    std::vector<ErrorRow> errors;
    // Complaints gathered while reading. A row with an unusable cell is reported here and left out
    // of the lists, so the lists are complete only when this is empty.
    std::vector<std::string> problems;
};

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Cells of a table row; a "|" inside backticks does not split.
std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    bool inCode = false;
    // Starts at 1 to skip the leading "|". A cell is stored when its closing "|" is met, so "| a |
    // b |" gives "a" and "b", and a row without its final "|" comes out one cell short.
    for (size_t k = 1; k < line.size(); ++k) {
        char c = line[k];
        if (c == '`') inCode = !inCode;
        if (c == '|' && !inCode) {
            cells.push_back(trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    return cells;
}

std::vector<std::string> codeSpans(const std::string& cell) {
    std::vector<std::string> spans;
    size_t at = 0;
    while ((at = cell.find('`', at)) != std::string::npos) {
        size_t end = cell.find('`', at + 1);
        // A backtick without a partner ends the scan; the text after it is not taken for code.
        if (end == std::string::npos) break;
        spans.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return spans;
}

// Whether an example's address fits the documented pattern: "‹…›" stands for
// one component, a final "…" for any rest.
bool addressFitsPattern(const std::string& address, const std::string& pattern) {
    // The leading slash yields an empty first component, so "/piano/event" splits into "", "piano"
    // and "event". Patterns are split the same way and the positions line up.
    auto split = [](const std::string& path) {
        std::vector<std::string> parts;
        std::stringstream stream(path);
        std::string part;
        while (std::getline(stream, part, '/')) parts.push_back(part);
        return parts;
    };
    std::vector<std::string> have = split(address), want = split(pattern);
    for (size_t k = 0; k < want.size(); ++k) {
        // Tested before the length check, so the rest that "…" stands for may be empty: "/piano"
        // fits "/‹instance›/…".
        if (want[k] == "…") return true;
        if (k >= have.size()) return false;
        bool placeholder = want[k].rfind("‹", 0) == 0;
        if (!placeholder && want[k] != have[k]) return false;
    }
    // The loop has matched every component of the pattern; this refuses an address that goes on
    // beyond it.
    return have.size() == want.size();
}

ProtocolDoc readProtocolDoc(const std::string& path) {
    ProtocolDoc doc;
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.empty()) doc.problems.push_back("cannot read " + path);

    // Written as k + 1 < size because the size is unsigned: with no lines at all, size - 1 would
    // wrap to a huge number.
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        if (lines[k].rfind("|", 0) != 0 || lines[k + 1].rfind("|---", 0) != 0) continue;
        std::vector<std::string> header = cellsOf(lines[k]);
        // Tables are recognised by their exact header texts. Renaming or reordering a column makes
        // the table be passed over without a complaint, which is what the minimum row counts in
        // TablesAreWellFormed are there to notice.
        bool commandTable = header == std::vector<std::string>{"command", "arguments", "example", "reply"};
        bool errorTable = header == std::vector<std::string>{"command", "example", "code", "text"};
        if (!commandTable && !errorTable) continue;
        // Moves the outer loop's own index past the header and its separator and through the rows.
        // It stops on the first line that is not a row, and the outer increment then steps over
        // that line, which cannot be a table header.
        for (k += 2; k < lines.size() && lines[k].rfind("|", 0) == 0; ++k) {
            const int lineNumber = int(k) + 1;
            auto complain = [&](const std::string& what) {
                doc.problems.push_back("line " + std::to_string(lineNumber) + ": " + what);
            };
            std::vector<std::string> cells = cellsOf(lines[k]);
            if (cells.size() != 4) {
                complain("expected 4 cells");
                continue;
            }
            std::vector<std::string> command = codeSpans(cells[0]);
            // The example sits in the third column of the command table but in the second column
            // of the error table.
            std::vector<std::string> examples = codeSpans(commandTable ? cells[2] : cells[1]);
            if (command.size() != 1 || examples.empty()) {
                complain("a command and an example in backticks are needed");
                continue;
            }
            std::vector<DocMessage> parsed;
            for (const auto& example : examples) {
                std::string error;
                auto message = parseNotation(example, error);
                if (!message) {
                    complain(error);
                    break;
                }
                parsed.push_back(*message);
            }
            // The loop above breaks at the first example it cannot parse, having already
            // complained, so a shorter list means that this row is to be skipped.
            if (parsed.size() != examples.size()) continue;
            // Only the last example is compared with the row's command, since earlier ones in an
            // error row may be other commands that set the stage.
            if (!addressFitsPattern(parsed.back().address, command[0])) {
                complain("example " + parsed.back().address + " does not fit " + command[0]);
                continue;
            }
            if (commandTable) {
                CommandRow row{lineNumber, command[0], parsed[0], ReplyTo::Nobody, {}};
                if (parsed.size() != 1) complain("one example per command row");
                std::vector<std::string> reply = codeSpans(cells[3]);
                if (cells[3] != "—") {
                    std::string error;
                    auto message = reply.size() == 1 ? parseNotation(reply[0], error) : std::nullopt;
                    bool toAll = cells[3].find("to all") != std::string::npos;
                    bool toSender = cells[3].find("to the sender") != std::string::npos;
                    // The two flags are equal when the cell names neither receiver or both; either
                    // way it is unclear who should get the reply.
                    if (!message || toAll == toSender) {
                        complain("reply must be — or `address tags [values]` to the sender / to all " + error);
                        continue;
                    }
                    row.reply = *message;
                    row.replyTo = toAll ? ReplyTo::All : ReplyTo::Sender;
                }
                doc.commands.push_back(row);
            } else {
                std::vector<std::string> text = codeSpans(cells[3]);
                std::string error;
                // Prefixing an address and one `s` tag lets parseNotation() handle the quotes and
                // escapes, so a documented `\n` becomes a real newline as in the text the server
                // sends. The address itself is thrown away.
                auto quoted = text.size() == 1 ? parseNotation("/x s " + text[0], error) : std::nullopt;
                char* end = nullptr;
                long code = std::strtol(cells[2].c_str(), &end, 10);
                if (!quoted || *end != '\0') {
                    complain("error rows need a numeric code and a quoted text " + error);
                    continue;
                }
                doc.errors.push_back({lineNumber, command[0], parsed, int32_t(code), quoted->values[0].s});
            }
        }
    }
    return doc;
}

std::vector<OscValue> argumentsOf(const DocMessage& message) { return message.values; }

// Messages the server may send at any moment, whatever the client asked. answersUntilProbe() drops
// them, so a documented reply under one of these addresses would look like no reply at all.
bool isUnsolicited(const OscReceived& message) {
    return message.path == "/csound" || message.path.rfind("/channel/", 0) == 0 ||
           message.path.rfind("/notification/", 0) == 0 || message.path == "/sequencer/beatsync";
}

std::string describeAll(const std::vector<OscReceived>& messages) {
    std::string text = "[";
    for (const auto& message : messages) text += (text.size() > 1 ? ", " : "") + describe(message);
    return text + "]";
}

bool sameValue(const OscValue& have, const OscValue& want) {
    if (have.tag != want.tag) return false;
    // Floats are allowed a relative difference of 1e-4, with an absolute floor of 1e-4 for small
    // values, because the reference writes them in decimal: 440 accepts about ±0.044 and 0.3
    // accepts ±0.0001. Other types must be equal.
    if (want.tag == 'f') return std::fabs(have.f - want.f) <= 1e-4f * std::max(1.0f, std::fabs(want.f));
    return have == want;
}

// `group` must not be empty, or the remainder would divide by zero; matchProblem() checks that
// first. Empty `types` passes as zero repetitions, and "siiiisiiii" passes for "siiii" as 10 = 2 *
// 5.
bool repeats(const std::string& types, const std::string& group) {
    if (types.size() % group.size() != 0) return false;
    for (size_t at = 0; at < types.size(); at += group.size()) {
        if (types.compare(at, group.size(), group) != 0) return false;
    }
    return true;
}

// Returns an empty string when the message fits and otherwise a description for the failure
// report. Address and types are settled before any value is read, so indexing the received
// arguments by the documented values stays in range.
std::string matchProblem(const OscReceived& have, const DocMessage& want) {
    if (!want.repeatedGroup.empty()) {
        if (have.path == want.address && have.types.starts_with(want.types) &&
            repeats(have.types.substr(want.types.size()), want.repeatedGroup)) {
            return "";
        }
        return "got " + describe(have) + ", documented " + want.address + " " + want.types + "(" +
               want.repeatedGroup + ")*";
    }
    if (have.path != want.address || have.types != want.types) {
        return "got " + describe(have) + ", documented " + want.address + " ," + want.types;
    }
    if (want.valuesGiven) {
        for (size_t k = 0; k < want.values.size(); ++k) {
            if (!sameValue(have.arguments[k], want.values[k])) {
                return "got " + describe(have) + ", documented value " + std::to_string(k) + " differs";
            }
        }
    }
    return "";
}

// The probe: a tempo query to an instance of the test's own, whose tempo no
// documented example uses. A client's messages are handled in order, so what
// the server sends a client before the probe's answer is exactly what the
// commands sent before the probe produced. Any client may query an instance
// without being attached to it.
constexpr const char* kProbeInstance = "doc_probe";
// Exactly representable in binary floating point, which lets the probe's answer be recognised with
// a plain ==. A documented example that set this same tempo would be mistaken for the probe.
constexpr float kProbeTempo = 237.5f;

bool setUpProbe(OscTestClient& client) {
    return client.send("/new", {S(kProbeInstance)}) &&
           client.send(std::string("/") + kProbeInstance + "/sequencer/set_tempo", {F(kProbeTempo)});
}

// Sends the probe query and collects what arrives before its answer. An empty list means the
// commands before it produced no reply; nullopt means the probe could not be sent or its answer
// did not come, so nothing can be concluded.
std::optional<std::vector<OscReceived>> answersUntilProbe(OscTestClient& client) {
    if (!client.send(std::string("/") + kProbeInstance + "/sequencer/tempo")) return std::nullopt;
    std::vector<OscReceived> answers;
    for (;;) {
        auto message = client.next(20.0);
        if (!message) return std::nullopt;
        // Address and type alone are not enough, because a documented tempo query on another
        // instance answers in the same form. Its different tempo keeps it among the collected
        // answers.
        if (message->path == "/sequencer/tempo" && message->types == "f" &&
            message->arguments[0].f == kProbeTempo) {
            return answers;
        }
        if (!isUnsolicited(*message)) answers.push_back(*message);
    }
}

bool isDeferred(const CommandRow& row) {
    const std::string& address = row.example.address;
    // Nine is the length of "/shutdown", so this catches both the server's own command and an
    // instance's. The size test comes first because a shorter address would make the unsigned
    // subtraction wrap.
    return address.size() >= 9 && address.compare(address.size() - 9, 9, "/shutdown") == 0;
}

// Files named by the setup examples (orchestra_file, score_file, midi_file).
constexpr const char* kPieceOrchestra = R"(sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1
instr 1
  asig poscil $LEVEL * 0.3, 440
  outs asig, asig
endin
instr 10
  asig poscil 0.1, cpsmidinn(p4)
  outs asig, asig
endin
)";

std::string minimalMidiFile() {
    // The header sets 96 ticks to the quarter note, and the note-off waits 0x60 = 96 ticks, so
    // note 60 sounds for one quarter. The track length must follow if events are added or removed:
    // there are three events of four bytes each, 12 in all.
    const unsigned char bytes[] = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,          // format 0, one track
        'M', 'T', 'r', 'k', 0, 0, 0, 12,                             // 12 bytes of events
        0x00, 0x90, 60, 64, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0,  // note on, off, end
    };
    // The length is passed explicitly because the data contains zero bytes, and a C string would
    // end at the first of them.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Commands that other work adds to the server while this reference already
// documents them. One the running server does not know yet is left out of the
// check (the test then reports itself skipped, naming it); once the server
// has it, every row of it is checked like the rest.
const std::vector<std::string> kCommandsArrivingLater = {"/‹instance›/sequencer/set_timing_mode"};

// Whether the server answers the documented error of `command`, sent to the
// probe instance in place of the example's instance.
bool serverKnows(OscTestClient& client, const ProtocolDoc& doc, const std::string& command) {
    for (const auto& row : doc.errors) {
        if (row.command != command) continue;
        const DocMessage& example = row.examples.back();
        // Keeps the address from its second slash on and puts the probe's name in front, so
        // "/piano/sequencer/x" becomes "/doc_probe/sequencer/x". The probe exists at this point,
        // while the example's instance may not yet. The address must have a second component.
        std::string address = "/" + std::string(kProbeInstance) + example.address.substr(example.address.find('/', 1));
        client.send(address, example.values);
        auto answers = answersUntilProbe(client);
        // Silence up to the probe's answer is taken to mean that the command is unknown. A command
        // without an error row cannot be tried this way and counts as known, so its rows are
        // checked.
        return answers && !answers->empty();
    }
    return true;
}

TEST(ProtocolDoc, TablesAreWellFormed) {
    ProtocolDoc doc = readProtocolDoc(kSourceDir + "/docs/protocol.md");
    for (const auto& problem : doc.problems) ADD_FAILURE() << "docs/protocol.md " << problem;
    // Every command of the address space, with the sequencer's 20 and the setup's 11.
    EXPECT_GE(doc.commands.size(), 50u);
    EXPECT_GE(doc.errors.size(), 35u);
    for (const auto& error : doc.errors) {
        // These two patterns describe errors of addressing rather than of one command, so they
        // have no row of their own in the command table.
        bool documented = error.command == "/‹instance›/…" || error.command == "/" ||
                          std::any_of(doc.commands.begin(), doc.commands.end(),
                                      [&](const CommandRow& row) { return row.command == error.command; });
        EXPECT_TRUE(documented) << "line " << error.line << ": error of an undocumented command "
                                << error.command;
    }
}

// Every reply and error text the command handlers send as it stands in their
// source (texts built at run time are covered by the tables) is in the
// reference, written as the source writes it.
TEST(ProtocolDoc, EveryFixedReplyTextIsDocumented) {
    std::ifstream docFile(kSourceDir + "/docs/protocol.md");
    const std::string doc((std::istreambuf_iterator<char>(docFile)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(doc.empty());
    // Captures the first string literal of a Tamberlo_sendError() call or of a `.text(` call.
    // Excluding ";" and quotes in between keeps a match inside one statement. Escapes are captured
    // as typed, backslash and all, which is why the search below runs on the raw document and not
    // on parsed rows.
    const std::regex sent(R"re((?:Tamberlo_sendError\([^;"]*|\.text\()\s*"((?:[^"\\]|\\.)*)")re");
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kSourceDir + "/src/routing")) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream sourceFile(entry.path());
        const std::string source((std::istreambuf_iterator<char>(sourceFile)), std::istreambuf_iterator<char>());
        // The iterator refers to `source` instead of copying it, so that string has to outlive the
        // loop.
        for (std::sregex_iterator match(source.begin(), source.end(), sent), end; match != end; ++match) {
            const std::string text = (*match)[1];
            if (text.find('%') != std::string::npos) continue;  // a format, filled in at run time
            ++found;
            EXPECT_NE(doc.find(text), std::string::npos) << entry.path().filename().string() << ": \"" << text << "\"";
        }
    }
    EXPECT_GT(found, 15) << "the pattern must still find the handlers' texts";
}

TEST(ProtocolDoc, EveryDocumentedCommandBehavesAsDocumented) {
    ProtocolDoc doc = readProtocolDoc(kSourceDir + "/docs/protocol.md");
    // Malformed rows are missing from the lists, and since rows build on each other, running the
    // remainder would give misleading failures further on.
    ASSERT_TRUE(doc.problems.empty()) << doc.problems.front();

    TemporaryDirectory directory;
    writeFile(directory.file("piece.orc"), kPieceOrchestra);
    // An f0 statement at 3600 keeps the score running for an hour, so the piece does not end by
    // itself during the test.
    writeFile(directory.file("piece.sco"), "f0 3600\n");
    writeFile(directory.file("song.mid"), minimalMidiFile());
    ServerProcess server;
    ASSERT_TRUE(server.start({"-debug", "0"}, directory.path())) << server.output();

    OscTestClient sender, other;  // `other` attaches to each instance the sender creates
    ASSERT_TRUE(sender.connect(server.port()));
    ASSERT_TRUE(other.connect(server.port()));
    // The greeting is not among the messages answersUntilProbe() drops, so it has to be taken off
    // each connection first or it would be counted as an answer to the first command.
    ASSERT_TRUE(sender.waitFor("/connection", 5.0));
    ASSERT_TRUE(other.waitFor("/connection", 5.0));
    ASSERT_TRUE(setUpProbe(sender));
    // A full round trip shows that the probe instance exists with its tempo set before anything
    // relies on it, including the queries `other` sends later.
    ASSERT_TRUE(answersUntilProbe(sender).has_value()) << server.output();
    bool otherAttached = false;

    auto expectAnswers = [&](int line, const std::string& sent, OscTestClient& client,
                             const std::optional<DocMessage>& expected, const char* who) {
        // Always drains up to the probe, also when no reply is expected, so a stray message is
        // blamed on the row that caused it and not on the next one.
        auto answers = answersUntilProbe(client);
        if (!answers) {
            ADD_FAILURE() << "line " << line << ": " << sent << ": " << who << " got no answer to the probe";
            return;
        }
        if (!expected) {
            EXPECT_TRUE(answers->empty()) << "line " << line << ": " << sent << ": documented no reply to "
                                          << who << ", got " << describeAll(*answers);
            return;
        }
        if (answers->size() != 1) {
            ADD_FAILURE() << "line " << line << ": " << sent << ": " << who << " expected "
                          << expected->address << " ," << expected->types << ", got " << describeAll(*answers);
            return;
        }
        std::string problem = matchProblem(answers->front(), *expected);
        EXPECT_TRUE(problem.empty()) << "line " << line << ": " << sent << " to " << who << ": " << problem;
    };

    std::vector<std::string> missing;
    for (const auto& command : kCommandsArrivingLater) {
        if (!serverKnows(sender, doc, command)) missing.push_back(command);
    }
    auto isMissing = [&](const std::string& command) {
        return std::find(missing.begin(), missing.end(), command) != missing.end();
    };

    // Holds pointers into doc.commands, which must not grow or shrink from here on.
    std::vector<const CommandRow*> deferred;
    for (const auto& row : doc.commands) {
        if (isMissing(row.command)) continue;
        if (isDeferred(row)) {
            deferred.push_back(&row);
            continue;
        }
        sender.send(row.example.address, argumentsOf(row.example));
        std::optional<DocMessage> reply;
        if (row.replyTo != ReplyTo::Nobody) reply = row.reply;
        // The sender is drained before `other`: its probe answer shows that the server has handled
        // the command, so a reply to all is already on its way when `other` sends its own probe.
        expectAnswers(row.line, row.example.address, sender, reply, "the sender");
        if (otherAttached) {
            std::optional<DocMessage> toOther;
            // For a reply meant for the sender alone this stays empty, so the check fails if the
            // other client receives a copy.
            if (row.replyTo == ReplyTo::All) toOther = row.reply;
            expectAnswers(row.line, row.example.address, other, toOther, "another attached client");
        }
        // Attaches after the checks of the first "/new" row, so that row itself is judged with the
        // sender alone. Later "/new" rows do not attach `other`.
        if (row.example.address == "/new" && !otherAttached) {
            other.send("/new", argumentsOf(row.example));
            otherAttached = true;
        }
    }

    for (const auto& row : doc.errors) {
        if (isMissing(row.command)) continue;
        // All examples of a row go out before one probe, so exactly one answer is allowed for the
        // whole sequence: a setup example that replies makes the row fail.
        for (const auto& example : row.examples) sender.send(example.address, argumentsOf(example));
        // A failed compile says why in a third argument.
        const char* types = row.code == 4 ? "iss" : "is";
        // Two values are given even where three types are expected. matchProblem() walks the
        // documented values, so the third argument of a failed compile is checked for its type but
        // not for its wording.
        DocMessage error{"/server/error", types, {I(row.code), S(row.text)}, true, ""};
        expectAnswers(row.line, row.examples.back().address, sender, error, "the sender");
    }

    // Removing the instance, then the server, go last.
    const CommandRow* removeInstance = nullptr;
    const CommandRow* stopServer = nullptr;
    // The conditional chooses which of the two pointers is assigned. A deferred row other than the
    // plain "/shutdown" counts as the instance's, and if there were several the last would win.
    for (const CommandRow* row : deferred) (row->example.address == "/shutdown" ? stopServer : removeInstance) = row;
    ASSERT_NE(removeInstance, nullptr) << "no /‹instance›/shutdown row";
    ASSERT_NE(stopServer, nullptr) << "no /shutdown row";

    sender.send(removeInstance->example.address, argumentsOf(removeInstance->example));
    expectAnswers(removeInstance->line, removeInstance->example.address, sender, std::nullopt, "the sender");
    // `other` was attached to that instance alone.
    EXPECT_TRUE(other.waitForClose(5.0)) << "a client attached only to a removed instance stays connected";
    // Cuts the suffix off to get the instance's prefix, for example "/piano" from
    // "/piano/shutdown".
    const std::string removed = removeInstance->example.address.substr(
        0, removeInstance->example.address.size() - std::string("/shutdown").size());
    // The removal sends the sender nothing, so a query to the removed name is what proves it took
    // place: the server must now reject that name with error 3.
    sender.send(removed + "/ksmps");
    DocMessage gone{"/server/error", "is", {I(3), S("invalid instance name\n")}, true, ""};
    expectAnswers(removeInstance->line, removed + "/ksmps", sender, gone, "the sender");

    // No probe can follow this command; the exit status of the process is the evidence instead.
    sender.send(stopServer->example.address);
    EXPECT_EQ(server.waitForExit(15), 0) << server.output();

    // Skips only when nothing has failed, so a real mismatch is reported as a failure and not
    // hidden behind a missing command.
    if (!missing.empty() && !HasFailure()) {
        std::string names;
        for (const auto& command : missing) names += " " + command;
        GTEST_SKIP() << "everything else matches; documented but not in this server yet:" << names;
    }
}

}  // namespace
