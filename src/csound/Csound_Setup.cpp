/*
 * Keeps one instance's Csound settings and turns them into the generated part of its argument
 * vector. The setters only store values; nothing reaches the vector until
 * Csound_Setup_initializeCommandLine runs, so a later change needs another call to take effect.
 * That step formats the settings into a temporary GeneratedArguments, hands the whole list to
 * CommandLineArgs in one call and then copies the names to the Performance. The six names are
 * owned by the setup and go through the OwnedText functions.
 */
#include "csound/Csound_Setup.h"

#include <cstdio>
#include <new>

#include "csound/CommandLineArgs.h"
#include "csound/OwnedText.h"
#include "csound/Performance.h"
#include "support/output.h"

namespace {

constexpr int32_t DEFAULT_BUFFER_SIZE = 512;
constexpr int32_t DEFAULT_PERIOD_SIZE = 256;
// One slot for each append in generateArguments: -d, -n, -m, -B, -b, -r, -F, orchestra and score.
// An option added there needs this raised too, since append does not check the bound.
constexpr int32_t MAX_GENERATED_ARGUMENTS = 9;
constexpr size_t NUMBER_OPTION_SIZE = 32;                    // "-B " and any int32
constexpr size_t MIDI_OPTION_SIZE = 2 + OWNED_TEXT_LIMIT + 1;  // "-F", the name, zero
constexpr size_t FILE_NAME_SIZE = 2 + OWNED_TEXT_LIMIT + 1;    // "./", the name, zero

bool isEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// The generated arguments, formatted into storage of their own so that the
// vector copies them in one step.
struct GeneratedArguments {
    // Each entry points to a literal, to one of the arrays below or straight to a name held by the
    // setup. So the struct must not be copied, and the setup must stay unchanged, until the vector
    // has taken the texts.
    const char* texts[MAX_GENERATED_ARGUMENTS];
    int32_t count;
    char messageLevel[NUMBER_OPTION_SIZE];
    char bufferSize[NUMBER_OPTION_SIZE];
    char periodSize[NUMBER_OPTION_SIZE];
    char sampleRate[NUMBER_OPTION_SIZE];
    char midiFile[MIDI_OPTION_SIZE];
    char orchestra[FILE_NAME_SIZE];
    char score[FILE_NAME_SIZE];
};

void append(GeneratedArguments* generated, const char* text) {
    generated->texts[generated->count++] = text;
}

// Csound reads a word that starts with '-' as options, whatever file of
// that name there is: such a name reaches it as the same file, from "./".
const char* fileArgument(const char* name, char (&argument)[FILE_NAME_SIZE]) {
    // The name must not be null; the callers test it with isEmpty first. An ordinary name is
    // returned as it is and leaves the buffer untouched, while "-a.orc" becomes "./-a.orc".
    if (name[0] != '-') return name;
    std::snprintf(argument, sizeof argument, "./%s", name);
    return argument;
}

void generateArguments(const Csound_Setup* setup, GeneratedArguments* generated) {
    // The struct arrives uninitialised, so the count must be zeroed before the first append.
    generated->count = 0;
    if (setup->displaysEnabled == 0) append(generated, "-d");
    append(generated, "-n");
    std::snprintf(generated->messageLevel, sizeof generated->messageLevel, "-m%d", setup->messageLevel);
    append(generated, generated->messageLevel);
    // Option and number form a single argument with a space inside, "-B 512" by default, so each
    // takes one slot and not two.
    std::snprintf(generated->bufferSize, sizeof generated->bufferSize, "-B %d", setup->bufferSize);
    append(generated, generated->bufferSize);
    std::snprintf(generated->periodSize, sizeof generated->periodSize, "-b %d", setup->periodSize);
    append(generated, generated->periodSize);
    // Zero and negative rates both leave the option out; 48000 gives "-r 48000".
    if (setup->sampleRate > 0) {
        std::snprintf(generated->sampleRate, sizeof generated->sampleRate, "-r %d", setup->sampleRate);
        append(generated, generated->sampleRate);
    }
    if (!isEmpty(setup->midiFilename)) {
        // The name is joined to "-F" in the same word, so a leading '-' in it cannot start a word
        // and needs no "./".
        std::snprintf(generated->midiFile, sizeof generated->midiFile, "-F%s", setup->midiFilename);
        append(generated, generated->midiFile);
    }
    // File names come after the options, orchestra before score. With default settings and only an
    // orchestra "a.orc" the list is -n, -m0, "-B 512", "-b 256", a.orc: five arguments.
    if (!isEmpty(setup->orchestraFilename)) append(generated, fileArgument(setup->orchestraFilename, generated->orchestra));
    if (!isEmpty(setup->scoreFilename)) append(generated, fileArgument(setup->scoreFilename, generated->score));
}

// Hands over the names as the setup stores them, without the "./" that the argument vector may
// carry.
void recordNames(const Csound_Setup* setup, Performance* performance) {
    Performance_setScoreFilename(performance, Csound_Setup_scoreRefName(setup), Csound_Setup_scoreFilename(setup));
    Performance_setOrchestraFilename(performance, Csound_Setup_orchestraRefName(setup),
                                     Csound_Setup_orchestraFilename(setup));
    Performance_setMIDIFilename(performance, Csound_Setup_MIDIRefName(setup), Csound_Setup_MIDIFilename(setup));
}

}  // namespace

Csound_Setup* Csound_Setup_init() {
    // The empty braces zero every member, which gives message level 0, no sample rate, null names
    // and cleared written flags; only the defaults that are not zero are set below.
    auto* setup = new (std::nothrow) Csound_Setup{};
    if (setup == nullptr) {
        output(1, "out of memory\n");
        return nullptr;
    }
    setup->bufferSize = DEFAULT_BUFFER_SIZE;
    setup->periodSize = DEFAULT_PERIOD_SIZE;
    setup->displaysEnabled = 1;
    return setup;
}

void Csound_Setup_destroy(Csound_Setup* setup) {
    if (setup == nullptr) return;
    // All six texts must be released before the struct goes, as deleting it does not free what its
    // plain pointers refer to. A new name field needs its own line here.
    OwnedText_release(&setup->midiFilename);
    OwnedText_release(&setup->orchestraFilename);
    OwnedText_release(&setup->scoreFilename);
    OwnedText_release(&setup->midiRefName);
    OwnedText_release(&setup->orchestraRefName);
    OwnedText_release(&setup->scoreRefName);
    delete setup;
}

void Csound_Setup_setMessageLevel(Csound_Setup* setup, int32_t level) {
    setup->messageLevel = level;
}

void Csound_Setup_setBufferSize(Csound_Setup* setup, int32_t frames) {
    setup->bufferSize = frames;
}

void Csound_Setup_setPeriodSize(Csound_Setup* setup, int32_t frames) {
    setup->periodSize = frames;
}

void Csound_Setup_setDisplaysEnabled(Csound_Setup* setup, int32_t enabled) {
    // Stored as given, not reduced to 0 or 1: any value except 0 leaves "-d" out.
    setup->displaysEnabled = enabled;
}

void Csound_Setup_setSampleRate(Csound_Setup* setup, int32_t rate) { setup->sampleRate = rate; }

void Csound_Setup_setOrchestraFilename(Csound_Setup* setup, const char* refName, const char* fileName) {
    // Leaves orchestraWritten as it was; a caller that changes the file sets that flag separately.
    OwnedText_replace(&setup->orchestraFilename, fileName);
    OwnedText_replace(&setup->orchestraRefName, refName);
}

void Csound_Setup_setScoreFilename(Csound_Setup* setup, const char* refName, const char* fileName) {
    OwnedText_replace(&setup->scoreFilename, fileName);
    OwnedText_replace(&setup->scoreRefName, refName);
}

void Csound_Setup_setMIDIFilename(Csound_Setup* setup, const char* refName, const char* fileName) {
    OwnedText_replace(&setup->midiFilename, fileName);
    OwnedText_replace(&setup->midiRefName, refName);
}

void Csound_Setup_setOrchestraWritten(Csound_Setup* setup, int32_t written) {
    // Only a record for callers: the flag has no part in the generated arguments.
    setup->orchestraWritten = written;
}

void Csound_Setup_setScoreWritten(Csound_Setup* setup, int32_t written) {
    setup->scoreWritten = written;
}

int32_t Csound_Setup_orchestraWritten(const Csound_Setup* setup) {
    return setup->orchestraWritten;
}

int32_t Csound_Setup_scoreWritten(const Csound_Setup* setup) {
    return setup->scoreWritten;
}

int32_t Csound_Setup_messageLevel(const Csound_Setup* setup) {
    return setup->messageLevel;
}

int32_t Csound_Setup_bufferSize(const Csound_Setup* setup) {
    return setup->bufferSize;
}

int32_t Csound_Setup_periodSize(const Csound_Setup* setup) {
    return setup->periodSize;
}

int32_t Csound_Setup_displaysEnabled(const Csound_Setup* setup) {
    return setup->displaysEnabled;
}

const char* Csound_Setup_orchestraFilename(const Csound_Setup* setup) {
    return OwnedText_view(setup->orchestraFilename);
}

const char* Csound_Setup_scoreFilename(const Csound_Setup* setup) {
    return OwnedText_view(setup->scoreFilename);
}

const char* Csound_Setup_MIDIFilename(const Csound_Setup* setup) {
    return OwnedText_view(setup->midiFilename);
}

const char* Csound_Setup_orchestraRefName(const Csound_Setup* setup) {
    return OwnedText_view(setup->orchestraRefName);
}

const char* Csound_Setup_scoreRefName(const Csound_Setup* setup) {
    return OwnedText_view(setup->scoreRefName);
}

const char* Csound_Setup_MIDIRefName(const Csound_Setup* setup) {
    return OwnedText_view(setup->midiRefName);
}

int Csound_Setup_initializeCommandLine(Csound_Setup* setup, CommandLineArgs* arguments, Performance* performance) {
    // Lives only for this call, so the vector has to hold its own copies of the texts by the time
    // the function returns.
    GeneratedArguments generated;
    generateArguments(setup, &generated);
    int result = CommandLineArgs_replaceGenerated(arguments, generated.texts, generated.count);
    // Runs whatever the result was, so the recorded names alone do not show that the vector was
    // rebuilt; the return value does.
    recordNames(setup, performance);
    return result;
}
