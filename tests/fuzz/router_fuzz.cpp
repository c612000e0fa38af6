// The router with a live registry: a server object made as main makes it
// (clock device), two client slots on real socket pairs, and sequences of
// messages built from a dictionary of real addresses with arguments of every
// type (and of none). Messages are encoded, then decoded by our decoder into
// one reused message as the network thread does, and handed to
// messageRouter. Instances are created, compiled from a tiny orchestra or
// left uncompiled, performed period by period in this thread (what the
// performance loop does, without the device), shut down, and destroyed at
// the end of every input, so each input starts from an empty registry.
//
// Input: a run of operations. Each starts with one byte:
//   0-231: a message from client (byte & 1), address from the dictionary,
//          then an argument count and one typed argument after another;
//   232-247: perform 1 to 4 periods;
//   248-255: end one client's connection (it reconnects at its next message).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "csound/CsoundInstance.h"
#include "csound/CsoundInstances.h"
#include "net/TCP_Client.h"
#include "net/TCP_Client_List.h"
#include "net/TCP_Clients.h"
#include "osc/OSC_Message.h"
#include "osc/PathComponents.h"
#include "routing/MessageRouter.h"
#include "routing/SetupCommands.h"
#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceTransport.h"
#include "shell/Tamberlo.h"

namespace {

constexpr int32_t PERIOD = 128;

const char* const kOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1
instr 1
  kamp chnget "amp"
  asig oscili 0.1 + kamp, p4 + 100
  outs asig, asig
endin
instr 10
  outvalue "note", p4
  asig oscili 0.1, 440
  outs asig, asig
endin
instr 2
  kcount init 0
  kcount = kcount + 1
  if kcount > 3 then
    turnoff
  endif
endin
)";

// Instances' commands under /a/... and /b/...
const char* const kInstanceWords[] = {
    "shutdown", "perform", "stop", "pause", "rewind", "current_time", "sample_rate", "control_rate", "ksmps",
    "table_size", "event", "event_string", "midi_event", "midi_stream", "channel/amp", "channel/freq", "channel/",
    "channel/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "channel",
    "register/time", "unregister/time", "register", "register/other", "setup", "setup/add_argument",
    "setup/buffers", "setup/displays_enabled", "setup/message_level", "setup/orchestra_string",
    "setup/orchestra_file", "setup/score_string", "setup/score_file", "setup/midi_file", "setup/is_initialized",
    "setup/initialize", "sequencer", "sequencer/set_sync_mode", "sequencer/set_loop_enabled", "sequencer/play",
    "sequencer/pause", "sequencer/stop", "sequencer/solo", "sequencer/mute", "sequencer/set_tempo",
    "sequencer/tempo", "sequencer/goto_beat", "sequencer/channel", "sequencer/remove_track",
    "sequencer/set_loop_points", "sequencer/set_track_instrument", "sequencer/remove_event",
    "sequencer/add_track", "sequencer/clear_track", "sequencer/add_event", "sequencer/update_event",
    "sequencer/add_event/extra", "unknown", "sequencer/set_timing_mode",
};

const char* const kTopLevel[] = {
    "/new", "/new", "/set_sample_rate", "/status", "/", "", "/a", "//a", "/a/", "a/perform", "/c/perform",
    "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/perform",
};

std::vector<std::string> buildAddresses() {
    std::vector<std::string> addresses(std::begin(kTopLevel), std::end(kTopLevel));
    for (const char* instance : {"a", "b"}) {
        for (const char* word : kInstanceWords) addresses.push_back(std::string("/") + instance + "/" + word);
    }
    return addresses;
}

// Texts a client might send; raw bytes from the input are used as well,
// except where the text names a file or an engine option (see safeText).
const char* const kTexts[] = {
    "a", "b", "main", "other", "i", "e", "f", "a", "amp", "note", kOrchestra, "f0 3600\n",
    "i1 0 0.5 200\ni10 0 0.1 5\n", "instr 1\n  out oscili(0.1, 440)\nendin\n", "instr 1\nasig oscil\nendin",
    "i 1 0 1 100", "i2 0 1", "f1 0 16 10 1", "e", "-d", "-m0", "-j2", "-+rtmidi=alsa", "--realtime", "-M0",
    "-odac", "-b 64", "-B512", "..", "../escape", "a/b", "x\x01y", "", "sr = 44100\nksmps = 7\nnchnls = 1\n",
    // Files that are no regular files: reading them would never end or never
    // begin. (New texts go last: seeds name texts by their place.)
    "/dev/zero", "/dev/urandom", ".",
};

std::vector<std::string> addresses;

struct Connection {
    int far = -1;  // our end: what the server sends arrives here
};

Tamberlo* server = nullptr;
std::array<Connection, 2> connections;
OSC_Message* incoming = nullptr;
std::vector<float> silence(static_cast<size_t>(PERIOD) * 2, 0.0f);

void drain(Connection& connection) {
    if (connection.far < 0) return;
    char buffer[65536];
    while (read(connection.far, buffer, sizeof buffer) > 0) {
    }
}

TCP_Client* clientFor(int index) {
    TCP_Clients* table = Tamberlo_getClients(server);
    // The table fills the lowest free slots; our two clients are slots 0, 1.
    return TCP_Clients_client(table, index);
}

void disconnect(int index) {
    TCP_Client* client = clientFor(index);
    if (TCP_Client_socket(client) > 0) TCP_Clients_close(Tamberlo_getClients(server), client);
    if (connections[index].far >= 0) close(connections[index].far);
    connections[index].far = -1;
}

// Slot `index` gets a live connection again if it lost its own (an instance
// shutdown releases a client attached to it alone).
bool ensureConnected(int index) {
    TCP_Client* client = clientFor(index);
    if (TCP_Client_socket(client) > 0) return true;
    if (connections[index].far >= 0) close(connections[index].far);
    connections[index].far = -1;
    // Slots below must be taken for the new connection to land in this one.
    for (int below = 0; below < index; ++below) {
        if (TCP_Client_socket(clientFor(below)) <= 0 && !ensureConnected(below)) return false;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (TCP_Clients_addClientOnSocketWithAddress(Tamberlo_getClients(server), ends[0], &address) != 1 ||
        TCP_Client_socket(client) != ends[0]) {
        std::abort();  // the table must give the lowest free slot
    }
    connections[index].far = ends[1];
    return true;
}

// Csound's own score reader (6.18) does not come back from some m, n and s
// statements and crashes on a b, v, B or C statement without its number.
// The server tries every setup in a process of its own first; this target
// compiles in its own process without that trial, so fuzzer-made setup
// texts do not start a line with those statements (nor with a macro, which
// could expand to one), and the fuzzer goes on finding what is ours.
bool startsKnownCsoundFault(const std::string& text, size_t at) {
    static const std::string statements = "mnsbvBC$#";
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at < text.size() && statements.find(text[at]) != std::string::npos;
}

std::string avoidKnownCsoundFaults(std::string text) {
    for (size_t at = 0; at < text.size(); ++at) {
        if ((at == 0 || text[at - 1] == '\n') && startsKnownCsoundFault(text, at)) text.insert(at, "i");
    }
    return text;
}

// A text that may not name a file outside the working directory nor an
// engine option that writes one: the fuzzer runs with real files.
std::string safeText(std::string text) {
    for (char& c : text) {
        if (c == '/') c = '_';
    }
    if (!text.empty() && text[0] == '-') text[0] = '_';
    return avoidKnownCsoundFaults(text);
}

bool namesFileOrOption(const std::string& address) {
    return address.find("/setup/") != std::string::npos;
}

// The optional types of OSC 1.0, each with its own size, and now and then a
// tag of no known size (the decoder drops such a message whole).
void addOptionalArgument(OSC_Message* message, FuzzInput& input) {
    const auto retag = [message](char tag) { message->types[message->typesLength - 1] = tag; };
    switch (input.byte() % 8) {
        case 0: OSC_Message_addInt64Argument(message, int64_t{input.i32()} * (int64_t{1} << (input.byte() % 32))); break;
        case 1: OSC_Message_addDoubleArgument(message, input.real()); break;
        case 2: OSC_Message_addTimeTagArgument(message, uint64_t{input.u16()} << (input.byte() % 48)); break;
        case 3:
            OSC_Message_addIntArgument(message, input.byte());
            retag('c');
            break;
        case 4:
            OSC_Message_addStringArgument(message, kTexts[input.byte() % std::size(kTexts)]);
            retag('S');
            break;
        default: {
            // No bytes on the wire.
            const char tag = "TFNIx"[input.byte() % 5];
            OSC_Message_addIntArgument(message, 0);
            retag(tag);
            message->dataLength -= 4;
            break;
        }
    }
}

void addArgument(OSC_Message* message, FuzzInput& input, bool restricted) {
    switch (input.byte() % 8) {
        case 0: OSC_Message_addIntArgument(message, input.i32()); break;
        case 1: OSC_Message_addIntArgument(message, static_cast<int8_t>(input.byte())); break;
        case 2: OSC_Message_addFloatArgument(message, input.real()); break;
        case 3:
        case 4: {
            std::string text = kTexts[input.byte() % std::size(kTexts)];
            if (restricted) text = avoidKnownCsoundFaults(text);
            OSC_Message_addStringArgument(message, text.c_str());
            break;
        }
        case 5: {
            std::string text = input.bytes(300);
            text = text.substr(0, std::strlen(text.c_str()));
            if (restricted) text = safeText(text);
            OSC_Message_addStringArgument(message, text.c_str());
            break;
        }
        case 6: {
            const std::string bytes = input.bytes(64);
            OSC_Blob blob{static_cast<int32_t>(bytes.size()),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()))};
            OSC_Message_addBlobArgument(message, &blob);
            break;
        }
        default: addOptionalArgument(message, input); break;
    }
}

void sendMessage(FuzzInput& input, int clientIndex) {
    const std::string& address = addresses[input.u16() % addresses.size()];
    // The server-wide shutdown ends the process on purpose.
    if (address == "/shutdown") return;
    if (!ensureConnected(clientIndex)) return;
    OSC_Message* message = OSC_Message_init();
    if (message == nullptr) return;
    OSC_Message_setPath(message, address.c_str());
    const int count = input.byte() % 8;
    for (int k = 0; k < count; ++k) addArgument(message, input, namesFileOrOption(address));

    // As the network thread does: the frame's body decoded in place into
    // the one reused message, then routed.
    uint8_t* frame = nullptr;
    const int32_t length = OSC_Message_serializeToNetworkString(message, &frame);
    OSC_Message_destroy(message);
    if (frame == nullptr) return;
    std::vector<uint8_t> body(frame + 4, frame + length);
    std::free(frame);
    OSC_Message_reset(incoming);
    if (OSC_Message_parseMessageFromBuffer(incoming, body.data(), static_cast<int32_t>(body.size())) == 0) {
        messageRouter(clientFor(clientIndex), incoming, server);
    }
    drain(connections[clientIndex]);
}

// One period of the performance loop's work on every instance, without
// the device (the loop's own steps, in its order).
void performPeriods(int periods) {
    CsoundInstances* registry = Tamberlo_getCsoundInstances(server);
    for (int k = 0; k < periods; ++k) {
        for (CsoundInstance* instance = registry->firstInstance; instance != nullptr;
             instance = CsoundInstance_next(instance)) {
            if (!CsoundInstance_isRunnable(instance)) continue;
            NetworkSequencer* sequencer = CsoundInstance_getNetworkSequencer(instance);
            SequenceTransport* transport = NetworkSequencer_transport(sequencer);
            if (SequenceTransport_isPlaying(transport)) {
                TCP_Client_List* clients = CsoundInstance_clientList(instance);
                const float beat = SequenceTransport_currentBeat(transport);
                const float elapsed = SequenceTransport_elapsedBeats(transport);
                TCP_Client_List_sendTimeNotifications(clients, beat, elapsed);
                if (NetworkSequencer_syncMode(sequencer) == 1 && NetworkSequencer_beatTrigger(sequencer)) {
                    TCP_Client_List_sendBeatNotifications(clients, beat, elapsed);
                }
                if (NetworkSequencer_timingMode(sequencer) == NETWORK_SEQUENCER_TIMING_EXACT) {
                    const NetworkSequencerEngineTiming timing = CsoundInstance_engineTiming(instance, PERIOD);
                    NetworkSequencer_setEngineTiming(sequencer, &timing);
                }
                NetworkSequencer_perform(sequencer, CsoundInstance_csound(instance), 44100, PERIOD);
            }
            const int result = CsoundInstance_performPeriod(instance, silence.data(), PERIOD);
            if (result != 0) CsoundInstance_donePerforming(instance, result);
        }
    }
    for (auto& connection : connections) drain(connection);
}

void endInput() {
    CsoundInstances_removeInstances(Tamberlo_getCsoundInstances(server));
    for (int index = 0; index < 2; ++index) disconnect(index);
}


// The seed corpus: real exchanges written in this target's input format, so
// they stay in step with the dictionary. TAMBERLO_FUZZ_WRITE_SEEDS=DIR.
struct SeedArgument {
    char kind;  // i, f or s
    int32_t integer = 0;
    float real = 0.0f;
    const char* text = nullptr;
};
SeedArgument Int(int32_t value) { return {'i', value}; }
SeedArgument Real(float value) { return {'f', 0, value}; }
SeedArgument Text(const char* value) { return {'s', 0, 0.0f, value}; }

class Seed {
public:
    Seed& message(int client, const std::string& address, std::vector<SeedArgument> arguments = {}) {
        size_t index = 0;
        while (index < addresses.size() && addresses[index] != address) ++index;
        if (index == addresses.size()) std::abort();
        bytes_ += static_cast<char>(client & 1);
        bytes_ += static_cast<char>(index & 0xFF);
        bytes_ += static_cast<char>(index >> 8);
        bytes_ += static_cast<char>(arguments.size());
        for (const SeedArgument& argument : arguments) add(argument);
        return *this;
    }
    Seed& periods(int count) {
        for (; count > 0; count -= 4) bytes_ += static_cast<char>(232 + (count >= 4 ? 3 : count - 1));
        return *this;
    }
    Seed& disconnect(int client) {
        bytes_ += static_cast<char>(248 + (client & 1));
        return *this;
    }
    void write(const std::string& directory, const std::string& name) const {
        FILE* file = std::fopen((directory + "/" + name).c_str(), "wb");
        if (file == nullptr) std::abort();
        std::fwrite(bytes_.data(), 1, bytes_.size(), file);
        std::fclose(file);
    }

private:
    void add(const SeedArgument& argument) {
        if (argument.kind == 'i') {
            bytes_ += '\0';
            for (int k = 0; k < 4; ++k) bytes_ += static_cast<char>((static_cast<uint32_t>(argument.integer) >> (8 * k)) & 0xFF);
        } else if (argument.kind == 'f') {
            bytes_ += '\2';
            bytes_ += static_cast<char>(200);
            uint32_t bits;
            std::memcpy(&bits, &argument.real, sizeof bits);
            for (int k = 0; k < 4; ++k) bytes_ += static_cast<char>((bits >> (8 * k)) & 0xFF);
        } else {
            for (size_t k = 0; k < std::size(kTexts); ++k) {
                if (std::strcmp(kTexts[k], argument.text) == 0) {
                    bytes_ += '\3';
                    bytes_ += static_cast<char>(k);
                    return;
                }
            }
            const size_t length = std::strlen(argument.text);
            if (length > 255) std::abort();
            bytes_ += '\5';
            bytes_ += static_cast<char>(length);
            bytes_ += argument.text;
        }
    }
    std::string bytes_;
};

void writeSeeds(const std::string& directory) {
    Seed compiled;
    compiled.message(0, "/new", {Text("a")})
        .message(0, "/a/setup/orchestra_string", {Text("main"), Text(kOrchestra)})
        .message(0, "/a/setup/score_string", {Text("main"), Text("f0 3600\n")})
        .message(0, "/a/setup/initialize")
        .message(0, "/a/setup/is_initialized")
        .message(0, "/a/perform")
        .periods(2)
        .message(0, "/a/event", {Text("i"), Real(1), Real(0), Real(0.5f), Real(200)})
        .message(0, "/a/event_string", {Text("i10 0 0.1 5\n")})
        .message(0, "/a/midi_event", {Int(0x90), Int(0x3C), Int(0x64)})
        .message(0, "/a/channel/amp", {Real(0.5f)})
        .periods(3)
        .message(0, "/a/ksmps")
        .message(0, "/a/current_time")
        .message(0, "/a/table_size", {Int(1)})
        .message(0, "/a/shutdown");
    compiled.write(directory, "compile-perform-events");

    Seed sequencer;
    sequencer.message(0, "/new", {Text("a")})
        .message(1, "/new", {Text("a")})
        .message(0, "/a/setup/orchestra_string", {Text("main"), Text(kOrchestra)})
        .message(0, "/a/setup/score_string", {Text("main"), Text("f0 3600\n")})
        .message(0, "/a/setup/initialize")
        .message(1, "/a/register/time", {Real(0.25f)})
        .message(0, "/a/sequencer/add_track", {Text("t")})
        .message(0, "/a/sequencer/set_track_instrument", {Int(0), Int(10)})
        .message(0, "/a/sequencer/add_event", {Text("e"), Int(0), Real(0), Real(0.5f), Real(3)})
        .message(0, "/a/sequencer/add_event", {Text("e"), Int(0), Real(1), Real(0.5f), Real(4)})
        .message(0, "/a/sequencer/set_loop_points", {Real(0), Real(2)})
        .message(0, "/a/sequencer/set_loop_enabled", {Int(1)})
        .message(0, "/a/sequencer/set_sync_mode", {Int(1)})
        .message(0, "/a/sequencer/set_tempo", {Real(240)})
        .message(0, "/a/sequencer/set_timing_mode", {Int(1)})
        .message(0, "/a/sequencer/play")
        .periods(8)
        .message(1, "/a/sequencer/update_event", {Text("u"), Int(0), Int(1), Real(0.25f), Real(0.5f), Real(5)})
        .message(0, "/a/sequencer/solo", {Int(0), Int(1)})
        .message(0, "/a/sequencer/remove_event", {Text("r"), Int(0), Int(0)})
        .periods(8)
        .disconnect(1)
        .message(0, "/a/sequencer/goto_beat", {Real(1)})
        .message(0, "/a/sequencer/tempo")
        .message(0, "/a/sequencer/stop")
        .message(0, "/a/sequencer/clear_track", {Int(0)})
        .message(0, "/a/sequencer/remove_track", {Int(0)});
    sequencer.write(directory, "sequencer-two-clients");

    Seed uncompiled;
    uncompiled.message(0, "/new", {Text("a")})
        .message(0, "/new", {Text("b")})
        .message(0, "/status")
        .message(0, "/a/ksmps")
        .message(0, "/b/perform")
        .periods(1)
        .message(0, "/a/event", {Text("i"), Real(1), Real(0), Real(1)})
        .message(0, "/a/setup/add_argument", {Text("-d")})
        .message(0, "/a/setup/buffers", {Int(256), Int(128)})
        .message(0, "/a/setup/orchestra_string", {Text("main"), Text("instr 1\nasig oscil\nendin")})
        .message(0, "/a/setup/initialize")
        .message(0, "/a/perform")
        .periods(2)
        .message(0, "/c/perform")
        .message(0, "/b/shutdown")
        .message(0, "/set_sample_rate", {Int(48000)});
    uncompiled.write(directory, "uncompiled-and-failed");

    // A score and an orchestra that are devices, and a directory: each
    // initialize is refused before the engine opens anything.
    Seed devices;
    devices.message(0, "/new", {Text("a")})
        .message(0, "/a/setup/orchestra_string", {Text("main"), Text(kOrchestra)})
        .message(0, "/a/setup/score_file", {Text("main"), Text("/dev/zero")})
        .message(0, "/a/setup/initialize")
        .message(0, "/a/setup/orchestra_file", {Text("main"), Text("/dev/urandom")})
        .message(0, "/a/setup/score_string", {Text("main"), Text("f0 3600\n")})
        .message(0, "/a/setup/initialize")
        .message(0, "/a/setup/orchestra_file", {Text("main"), Text(".")})
        .message(0, "/a/setup/initialize")
        .message(0, "/a/setup/is_initialized");
    devices.write(directory, "files-that-are-devices");
}

}  // namespace

// Csound's own command-line decoder keeps a few small copies of some
// options it never frees (229 bytes for one engine, found by this target):
// Csound's, not the server's, and not a growth per message.
extern "C" const char* __lsan_default_suppressions() { return "leak:csoundCompileArgs\n"; }
// Csound's library keeps no frame pointers: only the slow unwinder finds
// csoundCompileArgs on an allocation's stack for the rule above.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    addresses = buildAddresses();
    if (const char* seeds = std::getenv("TAMBERLO_FUZZ_WRITE_SEEDS")) {
        writeSeeds(seeds);
        std::exit(0);
    }
    FuzzInput_silenceStandardOutput();
    // Written orchestras and scores land in the working directory: a fresh
    // one for this run.
    char directory[] = "/tmp/tamberlo-router-fuzz-XXXXXX";
    if (mkdtemp(directory) == nullptr || chdir(directory) != 0) std::abort();
    char program[] = "tamberlo";
    char deviceFlag[] = "-device";
    char device[] = "clock";
    char periodFlag[] = "-period";
    char period[] = "128";
    char debugFlag[] = "-debug";
    char debug[] = "0";
    char* argv[] = {program, deviceFlag, device, periodFlag, period, debugFlag, debug, nullptr};
    server = Tamberlo_init(7, argv);
    // Compile trials start the server binary, which this process is not.
    Setup_useCompileTrials(false);
    incoming = OSC_Message_init();
    if (server == nullptr || incoming == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    int operations = 0;
    while (!input.empty() && operations++ < 64) {
        const uint8_t operation = input.byte();
        if (operation < 232) {
            sendMessage(input, operation & 1);
        } else if (operation < 248) {
            performPeriods(1 + operation % 4);
        } else {
            disconnect(operation & 1);
        }
    }
    endInput();
    return 0;
}
