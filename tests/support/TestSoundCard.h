// The test sound card (tools/alsa-test-card): an ALSA plugin that runs in
// real time without hardware, records what is played into a WAV file and
// captures silence or a sine. A test describes the PCMs it wants, writes them
// into an ALSA configuration of its own and points ALSA at it.
//
// In this process:
//     TemporaryDirectory dir;                      // support/ServerProcess.h
//     TestSoundCardPcm card;                       // "hw": answers "hw:0,0"
//     card.recordPath = dir.file("played.wav");
//     TestSoundCard_use(TestSoundCard_writeConfig(dir.file("alsa.conf"), {card}));
// For a server started as a child process, hand it the setting instead:
//     server.start({"-device", "hw:0,0"}, dir.path(), {TestSoundCard_environment(config)});
//
// ALSA reads its configuration again whenever ALSA_CONFIG_PATH names other
// files than at its last read, so every test may install a fresh file (give
// each its own path); no PCM may be open at that moment. The system's own
// configuration is not read at all: only the PCMs written here exist.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct TestSoundCardPcm {
    // The PCM's name. "hw" takes the card, device and subdevice arguments,
    // so "hw", "hw:0" and "hw:0,0" all open it.
    std::string name = "hw";
    int rate = 0;           // the only rate offered; 0 offers 8000 to 192000 Hz
    double sineHz = 0.0;    // frequency of the captured sine; 0 captures silence
    double amplitude = 0.5; // of that sine, 0 to 1
    std::string recordPath; // WAV file of everything played (truncated at each open)
    // "xrun", "suspend" or "disappear" after faultAfterPeriods; empty for
    // none. A card that disappears fails every later operation with -ENODEV,
    // as an unplugged USB device does, until it is closed.
    std::string fault;
    std::string faultStream = "playback";  // or "capture", or "both"
    int faultAfterPeriods = 0;
    int faultOpens = 0;     // only the first this many opens of each stream fault; 0 for every open
    // The first this many opens of the PCM, whichever stream, fail with
    // -EBUSY, as a device another program holds: with N here, N device opens
    // fail and the next one works. Opens are counted for this process and
    // this configuration file.
    int refuseOpens = 0;
};

// Absolute path of the plugin in the build tree.
std::string TestSoundCard_modulePath();
// Writes an ALSA configuration holding these PCMs at `configPath` and returns
// that path; an empty text when the file cannot be written.
std::string TestSoundCard_writeConfig(const std::string& configPath, const std::vector<TestSoundCardPcm>& pcms);
// {"ALSA_CONFIG_PATH", configPath}: the setting for a child process's environment.
std::pair<std::string, std::string> TestSoundCard_environment(const std::string& configPath);
// Points this process's ALSA at the configuration.
void TestSoundCard_use(const std::string& configPath);
