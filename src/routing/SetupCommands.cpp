#include "routing/SetupCommands.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <string_view>

#include "csound/CommandLineArgs.h"
#include "csound/CompileTrial.h"
#include "csound/EngineOptions.h"
#include "csound/CsoundInstance.h"
#include "csound/Csound_Setup.h"
#include "net/TCP_Client.h"
#include "osc/PathComponents.h"
#include "shell/Tamberlo.h"
#include "support/RegularFile.h"
#include "support/RealtimeLog.h"
#include "support/WrittenFiles.h"

namespace {

using FileNameSetter = void (*)(Csound_Setup*, const char* referenceName, const char* fileName);
using WrittenSetter = void (*)(Csound_Setup*, int32_t written);
using FileNameGetter = const char* (*)(const Csound_Setup*);
using WrittenGetter = int32_t (*)(const Csound_Setup*);

// How the setup keeps one of the instance's files; the MIDI file is never
// written by the server.
struct SetupFile {
    FileNameSetter setFileName;
    FileNameGetter fileName;
    WrittenSetter setWritten;
    WrittenGetter written;
};

constexpr SetupFile kOrchestra = {Csound_Setup_setOrchestraFilename, Csound_Setup_orchestraFilename,
                                  Csound_Setup_setOrchestraWritten, Csound_Setup_orchestraWritten};
constexpr SetupFile kScore = {Csound_Setup_setScoreFilename, Csound_Setup_scoreFilename, Csound_Setup_setScoreWritten,
                              Csound_Setup_scoreWritten};
constexpr SetupFile kMidi = {Csound_Setup_setMIDIFilename, Csound_Setup_MIDIFilename, nullptr, nullptr};

struct TextFile {
    const char* command;
    const char* extension;
    const char* notCreatedText;
    const SetupFile* file;
};

constexpr TextFile kOrchestraText = {"orchestra_string", ".orc",
                                     "Could not create orchestra file - check server permissions\n", &kOrchestra};
constexpr TextFile kScoreText = {"score_string", ".sco", "Could not create score file - check server permissions\n",
                                 &kScore};

// Points the setup at a file. A file the server wrote for the instance
// that another one now replaces is the instance's no longer: it is deleted
// at once, not left behind until the removal (which deletes only the
// current one).
void useFile(const SetupFile& file, Csound_Setup* setup, const char* referenceName, const char* path, bool written) {
    // Names of written files are short (SETUP_FILE_NAME_SIZE).
    char replaced[SETUP_FILE_NAME_SIZE] = "";
    if (file.written != nullptr && file.written(setup) != 0 && file.fileName(setup) != nullptr) {
        std::snprintf(replaced, sizeof replaced, "%s", file.fileName(setup));
    }
    file.setFileName(setup, referenceName, path);
    const char* now = file.fileName(setup);
    const bool taken = now != nullptr && std::strcmp(now, path) == 0;
    if (!taken) return;  // refused (too long): the setup still has the old file
    // A client naming the file the server wrote for it keeps it the server's.
    const bool stillWritten = written || (replaced[0] != '\0' && std::strcmp(replaced, path) == 0);
    if (file.setWritten != nullptr) file.setWritten(setup, stillWritten ? 1 : 0);
    if (replaced[0] != '\0' && std::strcmp(replaced, path) != 0) WrittenFiles_remove(replaced);
}

bool hasEnough(const OSC_Arguments* arguments, int32_t needed, TCP_Client* client, const char* countText) {
    if (arguments->count >= needed) return true;
    Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, countText);
    return false;
}

void writeTextFile(const TextFile& kind, const OSC_Arguments* arguments, TCP_Client* client,
                   CsoundInstance* instance) {
    char countText[96];
    std::snprintf(countText, sizeof countText, "%s: Invalid number of arguments\n", kind.command);
    if (!hasEnough(arguments, 2, client, countText)) return;
    const char* referenceName = nullptr;
    const char* text = nullptr;
    if (!Command_readString(arguments, 0, client, kind.command, &referenceName) ||
        !Command_readString(arguments, 1, client, kind.command, &text)) {
        return;
    }
    char fileName[SETUP_FILE_NAME_SIZE];
    if (!Setup_writtenFileName(CsoundInstance_name(instance), referenceName, kind.extension, fileName,
                               sizeof fileName)) {
        Tamberlo_sendError(client, ERROR_FILE_NOT_CREATED, kind.notCreatedText);
        return;
    }
    const int written = WrittenFiles_write(fileName, text, std::strlen(text));
    if (written == WRITTEN_FILES_FULL) {
        Tamberlo_sendError(client, ERROR_LIMIT_REACHED, SETUP_DISK_FULL_TEXT);
        return;
    }
    if (written != WRITTEN_FILES_OK) {
        Tamberlo_sendError(client, ERROR_FILE_NOT_CREATED, kind.notCreatedText);
        return;
    }
    useFile(*kind.file, CsoundInstance_getCsoundSetup(instance), referenceName, fileName, true);
}

struct NamedFile {
    const char* command;
    const SetupFile* file;
};

void useNamedFile(const NamedFile& kind, const OSC_Arguments* arguments, TCP_Client* client,
                  CsoundInstance* instance) {
    char countText[96];
    std::snprintf(countText, sizeof countText, "%s: Invalid number of arguments\n", kind.command);
    if (!hasEnough(arguments, 2, client, countText)) return;
    const char* referenceName = nullptr;
    const char* path = nullptr;
    if (!Command_readString(arguments, 0, client, kind.command, &referenceName) ||
        !Command_readString(arguments, 1, client, kind.command, &path)) {
        return;
    }
    useFile(*kind.file, CsoundInstance_getCsoundSetup(instance), referenceName, path, false);
}

void setIntOption(const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance, const char* command,
                  void (*setter)(Csound_Setup*, int32_t)) {
    char countText[96];
    std::snprintf(countText, sizeof countText, "%s: Invalid number of arguments\n", command);
    if (!hasEnough(arguments, 1, client, countText)) return;
    int32_t value = 0;
    if (Command_readInt(arguments, 0, client, command, &value)) setter(CsoundInstance_getCsoundSetup(instance), value);
}

void addArgument(const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance) {
    if (!hasEnough(arguments, 1, client, "Invalid number of arguments for /argument\n")) return;
    const char* argument = nullptr;
    if (Command_readString(arguments, 0, client, "add_argument", &argument) &&
        CommandLineArgs_add(CsoundInstance_commandLineArgs(instance), argument) != 0) {
        Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, "add_argument: too many arguments (31 at most)\n");
    }
}

void buffers(const OSC_Arguments* arguments, TCP_Client* client, CsoundInstance* instance) {
    if (!hasEnough(arguments, 2, client, "Invalid number of arguments for buffers message\n")) return;
    int32_t bufferSize = 0;
    int32_t periodSize = 0;
    if (!Command_readInt(arguments, 0, client, "buffers", &bufferSize) ||
        !Command_readInt(arguments, 1, client, "buffers", &periodSize)) {
        return;
    }
    Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance);
    Csound_Setup_setBufferSize(setup, bufferSize);
    Csound_Setup_setPeriodSize(setup, periodSize);
}

// Set when the server shuts down: a compile trial still running ends then.
std::atomic<int32_t> trialsCancelled{0};
std::atomic<int32_t> trialsEnabled{1};

// Files a client names are opened by the engine: only regular files, never
// a FIFO or a device that would make the compile wait for ever.
bool namedFilesAreRegular(CsoundInstance* instance) {
    const Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance);
    const char* const paths[] = {Csound_Setup_orchestraFilename(setup), Csound_Setup_scoreFilename(setup),
                                 Csound_Setup_MIDIFilename(setup)};
    for (const char* path : paths) {
        if (path == nullptr || path[0] == '\0') continue;
        char reason[512];
        if (RegularFile_check(path, reason, sizeof reason) == 0) continue;
        RealtimeLog_print("Instance %s : %s\n", CsoundInstance_name(instance), reason);
        CsoundInstance_noteCompileError(instance, reason);
        CsoundInstance_noteCompileError(instance, "\n");
        return false;
    }
    return true;
}

// The orchestra, score and options are compiled, performed for a moment
// and torn down by Csound in a process of their own first, under a time
// and a memory limit: what would crash, hang or exhaust the server is
// refused before the server's own engine sees it.
bool passesTrial(CsoundInstance* instance) {
    CommandLineArgs* arguments = CsoundInstance_commandLineArgs(instance);
    if (CsoundInstance_buildCommandLine(instance) != 0) return false;
    // Refused options are refused by the instance, with its reason, before
    // any engine reads them; a trial would only fail on them (its engine
    // refuses them too, as it reads them) with a reason less plain.
    EngineOptionsRefusal refusal{};
    if (CsoundInstance_findRefusedOption(instance, &refusal)) return true;
    auto request = std::make_unique<CompileTrialRequest>();
    auto result = std::make_unique<CompileTrialResult>();
    CompileTrialRequest_init(request.get());
    request->periodFrames = CsoundInstance_periodSize(instance);
    if (CompileTrialRequest_setArguments(request.get(), CommandLineArgs_argc(arguments),
                                         CommandLineArgs_argv(arguments)) != 0) {
        return false;
    }
    if (CompileTrial_run(request.get(), &trialsCancelled, result.get()) == 0) return true;
    RealtimeLog_print("Instance %s : compile trial %s\n", CsoundInstance_name(instance), result->reason);
    CsoundInstance_noteCompileError(instance, result->errors);
    char line[COMPILE_TRIAL_REASON_SIZE + 32];
    std::snprintf(line, sizeof line, "the orchestra and score %s\n", result->reason);
    CsoundInstance_noteCompileError(instance, line);
    return false;
}

// The router holds the instance's write side, so no render is in progress;
// with the flags cleared none starts, and the compile runs on a thread of
// its own while the instance's later commands wait for it.
void initialize(TCP_Client* client, CsoundInstance* instance) {
    // A compile takes a while and Csound's output during it goes to the
    // clients as it comes: nothing may stay held behind it.
    TCP_Client_holdSends(false);
    CsoundInstance_setIsPerforming(instance, 0);
    CsoundInstance_setIsInitialized(instance, 0);
    switch (Router_compileInBackground(instance, client)) {
        case ROUTER_COMPILE_STARTED: return;
        case ROUTER_COMPILE_REFUSED:
            CsoundInstance_clearCompileErrors(instance);
            CsoundInstance_noteCompileError(instance, "the server could not start a compile now\n");
            Setup_replyCompileFailure(client, instance);
            return;
        default:
            if (Setup_compile(instance) != 0) Setup_replyCompileFailure(client, instance);
    }
}

}  // namespace

int32_t Setup_compile(CsoundInstance* instance) {
    CsoundInstance_clearCompileErrors(instance);
    if (!namedFilesAreRegular(instance)) return -1;
    if (trialsEnabled.load() != 0 && !passesTrial(instance)) return -1;
    return CsoundInstance_initialize(instance);
}

void Setup_cancelCompileTrials() { trialsCancelled.store(1); }

void Setup_useCompileTrials(bool enabled) { trialsEnabled.store(enabled ? 1 : 0); }

void Setup_replyCompileFailure(TCP_Client* client, CsoundInstance* instance) {
    char errors[CSOUND_INSTANCE_COMPILE_ERRORS_SIZE];
    CsoundInstance_compileErrors(instance, errors, sizeof errors);
    Tamberlo_sendErrorWithDetail(client, ERROR_COMPILE_FAILED, "/initialize - failed to compile\n", errors);
}

namespace {

// "_" separates the two names in a written file's name, so inside them it
// is written "%5F", and "%" itself "%25": no two (instance, reference)
// pairs then give the same name, and names without either keep their look.
bool appendEscaped(std::string& out, const char* name) {
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c == '/') return false;
        if (*c == '_') {
            out += "%5F";
        } else if (*c == '%') {
            out += "%25";
        } else {
            out += *c;
        }
    }
    return true;
}

}  // namespace

bool Setup_writtenFileName(const char* instanceName, const char* referenceName, const char* extension,
                           char* fileName, int32_t size) {
    std::string name = "_";
    if (!appendEscaped(name, instanceName)) return false;
    name += '_';
    if (!appendEscaped(name, referenceName)) return false;
    name += extension;
    if (size <= 0 || name.size() >= static_cast<size_t>(size)) return false;
    std::memcpy(fileName, name.c_str(), name.size() + 1);
    return true;
}

void setup(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
           CsoundInstance* instance) {
    if (PathComponents_nextComponent(components) == 0) return;
    auto is = [components](const char* word) { return PathComponents_isEqualToCurrentComponent(components, word); };
    if (is("add_argument")) {
        addArgument(arguments, client, instance);
    } else if (is("buffers")) {
        buffers(arguments, client, instance);
    } else if (is("displays_enabled")) {
        setIntOption(arguments, client, instance, "displays_enabled", Csound_Setup_setDisplaysEnabled);
    } else if (is("message_level")) {
        setIntOption(arguments, client, instance, "message_level", Csound_Setup_setMessageLevel);
    } else if (is("orchestra_string")) {
        writeTextFile(kOrchestraText, arguments, client, instance);
    } else if (is("orchestra_file")) {
        useNamedFile({"orchestra_file", &kOrchestra}, arguments, client, instance);
    } else if (is("score_string")) {
        writeTextFile(kScoreText, arguments, client, instance);
    } else if (is("score_file")) {
        useNamedFile({"score_file", &kScore}, arguments, client, instance);
    } else if (is("midi_file")) {
        useNamedFile({"midi_file", &kMidi}, arguments, client, instance);
    } else if (is("is_initialized")) {
        Command_replyInt(client, "/setup/is_initialized", CsoundInstance_isInitialized(instance) ? 1 : 0);
    } else if (is("initialize")) {
        initialize(client, instance);
    }
}
