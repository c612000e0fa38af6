#include "routing/SetupCommands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "csound/CommandLineArgs.h"
#include "csound/CsoundInstance.h"
#include "csound/Csound_Setup.h"
#include "net/TCP_Client.h"
#include "osc/PathComponents.h"
#include "shell/Tamberlo.h"

namespace {

using FileNameSetter = void (*)(Csound_Setup*, const char* referenceName, const char* fileName);
using WrittenSetter = void (*)(Csound_Setup*, int32_t written);

struct TextFile {
    const char* command;
    const char* extension;
    const char* notCreatedText;
    FileNameSetter setFileName;
    WrittenSetter setWritten;
};

constexpr TextFile kOrchestraText = {"orchestra_string", ".orc",
                                     "Could not create orchestra file - check server permissions\n",
                                     Csound_Setup_setOrchestraFilename, Csound_Setup_setOrchestraWritten};
constexpr TextFile kScoreText = {"score_string", ".sco", "Could not create score file - check server permissions\n",
                                 Csound_Setup_setScoreFilename, Csound_Setup_setScoreWritten};

bool hasEnough(const OSC_Arguments* arguments, int32_t needed, TCP_Client* client, const char* countText) {
    if (arguments->count >= needed) return true;
    Tamberlo_sendError(client, ERROR_INVALID_ARGUMENTS, countText);
    return false;
}

bool writeAll(const char* fileName, const char* text) {
    FILE* file = std::fopen(fileName, "w");
    if (file == nullptr) return false;
    const size_t length = std::strlen(text);
    const bool written = std::fwrite(text, 1, length, file) == length;
    return std::fclose(file) == 0 && written;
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
                               sizeof fileName) ||
        !writeAll(fileName, text)) {
        Tamberlo_sendError(client, ERROR_FILE_NOT_CREATED, kind.notCreatedText);
        return;
    }
    Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance);
    kind.setFileName(setup, referenceName, fileName);
    kind.setWritten(setup, 1);
}

struct NamedFile {
    const char* command;
    FileNameSetter setFileName;
    WrittenSetter clearWritten;  // null for a file the server never writes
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
    Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance);
    kind.setFileName(setup, referenceName, path);
    if (kind.clearWritten != nullptr) kind.clearWritten(setup, 0);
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
    if (Command_readString(arguments, 0, client, "add_argument", &argument)) {
        CommandLineArgs_add(CsoundInstance_commandLineArgs(instance), argument);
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

// Csound's score reader (6.18) crashes the process on a b, v, B or C
// statement that is not followed by its number: it converts a field it did
// not find. Such a score is refused before the engine reads it. Statements
// begin wherever a letter starts a token outside a text or comment.
constexpr size_t SCORE_CHECK_LIMIT = 64u << 20;

bool scoreCrashesCsound(const std::string_view score) {
    bool inText = false;
    bool inComment = false;
    bool tokenStart = true;
    for (size_t at = 0; at < score.size(); ++at) {
        const char c = score[at];
        if (inComment) {
            inComment = c != '\n';
        } else if (inText) {
            inText = c != '"';
        } else if (c == ';') {
            inComment = true;
        } else if (c == '"') {
            inText = true;
        } else if (tokenStart && std::strchr("bvBC", c) != nullptr) {
            size_t next = at + 1;
            while (next < score.size() && (score[next] == ' ' || score[next] == '\t')) ++next;
            if (next == score.size() || std::strchr("0123456789.+-", score[next]) == nullptr) return true;
        }
        tokenStart = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    return false;
}

bool scoreFileCrashesCsound(const char* fileName) {
    if (fileName == nullptr || fileName[0] == '\0') return false;
    FILE* file = std::fopen(fileName, "r");
    if (file == nullptr) return false;  // Csound reports a missing score itself
    std::string score;
    char chunk[65536];
    size_t count = 0;
    while (score.size() < SCORE_CHECK_LIMIT && (count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        score.append(chunk, count);
    }
    std::fclose(file);
    return scoreCrashesCsound(score);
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
    if (Router_compileInBackground(instance, client)) return;
    if (Setup_compile(instance) != 0) Setup_replyCompileFailure(client, instance);
}

}  // namespace

int32_t Setup_compile(CsoundInstance* instance) {
    if (scoreFileCrashesCsound(Csound_Setup_scoreFilename(CsoundInstance_getCsoundSetup(instance)))) {
        std::puts("Score refused: a b, v, B or C statement without its number");
        return -1;
    }
    return CsoundInstance_initialize(instance);
}

void Setup_replyCompileFailure(TCP_Client* client, CsoundInstance* instance) {
    char errors[CSOUND_INSTANCE_COMPILE_ERRORS_SIZE];
    CsoundInstance_compileErrors(instance, errors, sizeof errors);
    Tamberlo_sendErrorWithDetail(client, ERROR_COMPILE_FAILED, "/initialize - failed to compile\n", errors);
}

bool Setup_writtenFileName(const char* instanceName, const char* referenceName, const char* extension,
                           char* fileName, int32_t size) {
    if (std::strchr(instanceName, '/') != nullptr || std::strchr(referenceName, '/') != nullptr) return false;
    const int length = std::snprintf(fileName, static_cast<size_t>(size), "_%s_%s%s", instanceName, referenceName,
                                     extension);
    return length > 0 && length < size;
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
        useNamedFile({"orchestra_file", Csound_Setup_setOrchestraFilename, Csound_Setup_setOrchestraWritten},
                     arguments, client, instance);
    } else if (is("score_string")) {
        writeTextFile(kScoreText, arguments, client, instance);
    } else if (is("score_file")) {
        useNamedFile({"score_file", Csound_Setup_setScoreFilename, Csound_Setup_setScoreWritten}, arguments, client,
                     instance);
    } else if (is("midi_file")) {
        useNamedFile({"midi_file", Csound_Setup_setMIDIFilename, nullptr}, arguments, client, instance);
    } else if (is("is_initialized")) {
        Command_replyInt(client, "/setup/is_initialized", CsoundInstance_isInitialized(instance) ? 1 : 0);
    } else if (is("initialize")) {
        initialize(client, instance);
    }
}
