// An instance's settings as its clients' setup commands left them, and the
// step that turns them into the generated part of its Csound argument vector.
#pragma once

#include <cstdint>

struct CommandLineArgs;
struct Performance;

struct Csound_Setup {
    int32_t messageLevel;     // "-m%d"
    int32_t bufferSize;       // "-B %d"
    int32_t periodSize;       // "-b %d"
    int32_t displaysEnabled;  // 0 adds "-d"
    int32_t sampleRate;       // above 0 adds "-r %d": the device's rate overrides the orchestra's
    char* midiFilename;       // non-empty adds "-F%s"
    char* orchestraFilename;  // non-empty is an argument of its own
    char* scoreFilename;      // likewise
    char* midiRefName;
    char* orchestraRefName;
    char* scoreRefName;
    int32_t orchestraWritten;  // 1 while orchestraFilename names a file the server wrote
    int32_t scoreWritten;
};

// Message level 0, buffer 512, period 256, displays on, empty names, nothing
// written. Null when memory cannot be had.
Csound_Setup* Csound_Setup_init();
void Csound_Setup_destroy(Csound_Setup* setup);

// Stored unchanged: Csound judges the values when it compiles.
void Csound_Setup_setMessageLevel(Csound_Setup* setup, int32_t level);
void Csound_Setup_setBufferSize(Csound_Setup* setup, int32_t frames);
void Csound_Setup_setPeriodSize(Csound_Setup* setup, int32_t frames);
void Csound_Setup_setDisplaysEnabled(Csound_Setup* setup, int32_t enabled);
// The rate every engine must run at (the device's); 0 leaves the orchestra's.
void Csound_Setup_setSampleRate(Csound_Setup* setup, int32_t rate);

// Each stores the file name, then the reference name, each on its own: a text
// over 1023 characters is dropped silently and the stored one stays.
void Csound_Setup_setOrchestraFilename(Csound_Setup* setup, const char* refName, const char* fileName);
void Csound_Setup_setScoreFilename(Csound_Setup* setup, const char* refName, const char* fileName);
void Csound_Setup_setMIDIFilename(Csound_Setup* setup, const char* refName, const char* fileName);

void Csound_Setup_setOrchestraWritten(Csound_Setup* setup, int32_t written);
void Csound_Setup_setScoreWritten(Csound_Setup* setup, int32_t written);
int32_t Csound_Setup_orchestraWritten(const Csound_Setup* setup);
int32_t Csound_Setup_scoreWritten(const Csound_Setup* setup);

int32_t Csound_Setup_messageLevel(const Csound_Setup* setup);
int32_t Csound_Setup_bufferSize(const Csound_Setup* setup);
int32_t Csound_Setup_periodSize(const Csound_Setup* setup);
int32_t Csound_Setup_displaysEnabled(const Csound_Setup* setup);
const char* Csound_Setup_orchestraFilename(const Csound_Setup* setup);
const char* Csound_Setup_scoreFilename(const Csound_Setup* setup);
const char* Csound_Setup_MIDIFilename(const Csound_Setup* setup);
const char* Csound_Setup_orchestraRefName(const Csound_Setup* setup);
const char* Csound_Setup_scoreRefName(const Csound_Setup* setup);
const char* Csound_Setup_MIDIRefName(const Csound_Setup* setup);

// Rebuilds the generated end of `arguments` from the current settings:
// [-d] -n -m<level> "-B <size>" "-b <size>" [-F<midi>] [orchestra] [score]
// (a file name that starts with '-' preceded by "./", so that Csound does
// not read it as options),
// after "csound" and every added argument, replacing what the previous call
// generated. Then records the names in `performance` (also when the vector
// had no room). Returns 0, or -1 when the generated arguments do not fit into
// the free slots (one line is printed, the vector is unchanged): the caller
// must then not compile.
int Csound_Setup_initializeCommandLine(Csound_Setup* setup, CommandLineArgs* arguments, Performance* performance);
