// Small conveniences for end-to-end tests that drive instances.
#pragma once

#include <cstdint>
#include <string>

#include "support/OscTestClient.h"

// A sine instrument: i1 <start> <dur> <amplitude> <frequency>.
extern const char* const kSineOrchestra;
// A held level from the very first sample (i1 <start> <dur> <level>), at
// ksmps 1: the onset of a note is the sample at which it starts.
extern const char* const kLevelOrchestra;
// Keeps an engine running for an hour of score time.
extern const char* const kHoldScore;

// Writes the orchestra and score as text, compiles and asks whether it
// worked. Returns true when "/setup/is_initialized" answered 1.
bool compileInstance(OscTestClient& client, const std::string& name, const std::string& orchestra,
                     const std::string& score);
// Reads the greeting every new connection receives first.
bool expectGreeting(OscTestClient& client);
// One "/server/error" reply: its code and text (and the detail a failed
// compile carries), or code -1 when none came.
struct ErrorReply {
    int code = -1;
    std::string text;
    std::string detail;
};
ErrorReply nextError(OscTestClient& client, double timeoutSeconds = 2.0);
// The server's "/status" figures a test looks at; `answered` false (and
// every figure -1) when no reply came.
struct ServerStatus {
    bool answered = false;
    int32_t periods = -1;
    int32_t xruns = -1;
    int32_t periodsMissed = -1;
    int32_t unreclaimed = -1;
    int32_t periodsHeldOver = -1;  // sequencer periods whose due events waited for a later one
    int32_t enginesCrashed = -1;   // engines whose process ended (a crash, or stuck and ended)
};
ServerStatus queryStatus(OscTestClient& client, double timeoutSeconds = 5.0);
// Asks for the instance count until it is `expected` or `seconds` have
// passed; the last count answered (-1 when no answer came).
int32_t awaitInstanceCount(OscTestClient& client, int32_t expected, double seconds);
// Replaces "ksmps = N" in an orchestra text.
std::string withKsmps(const std::string& orchestra, int ksmps);
