#include "csound/EngineOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr const char* NOT_PASSED_REASON = "not an option this server passes to engines";
constexpr const char* NAMES_REASON = "the orchestra, score and MIDI file are named with the setup commands";
constexpr const char* SCORE_LINES_REASON = "score lines reach the engine through the server";
constexpr const char* NETWORK_REASON = "the server is the only one to take network connections";
constexpr const char* MIDI_REASON = "the server hands MIDI to the engine itself";
constexpr const char* MIDI_FILE_REASON = "MIDI files reach the engine through /setup/midi_file";
constexpr const char* SCHEDULING_REASON = "it would change the scheduling of the whole server";
constexpr const char* FOLDER_REASON = "the engine would load every library in that folder as native code into the server";
constexpr const char* OPTIONS_FILE_REASON = "the engine would read further options from that file";
constexpr const char* ENVIRONMENT_REASON = "it would change where the engine looks for files and libraries";
constexpr const char* MESSAGES_REASON = "the engine's messages reach the clients through the server";
constexpr const char* VALUE_MISSING_REASON = "its value is missing";
constexpr const char* NOT_A_NUMBER_REASON = "its value is not a plain number";
constexpr const char* CONTROL_REASON = "it holds control characters";
constexpr const char* AMBIGUOUS_REASON =
    "quotes, backslashes, block comments and characters other than plain ASCII are not accepted in a .csd's "
    "option block";
constexpr const char* LONG_LINE_REASON = "a line of the file is too long for Csound to read it whole";
constexpr const char* ZERO_BYTE_REASON = "the file holds a zero byte";
constexpr const char* TOO_MANY_REASON = "the line holds more options than Csound reads from one line";

// What the file-level refusals name.
constexpr const char* BLOCK_NAME = "<CsOptions>";

// --- The options ------------------------------------------------------------

// How Csound reads what follows a single-letter option.
enum class Value : uint8_t {
    NONE,             // nothing: the next letter is another option
    OPTIONAL_DIGITS,  // digits if any (-H2), then letters again
    OPTIONAL_DIGIT,   // one digit if any (-Z1), then letters again
    INTEGER,          // a whole number, then letters again (-m0d)
    DECIMAL,          // a number that ends the word (-t60)
    TEXT,             // the rest of the word (-odac), or the next word (-o dac)
};

struct ShortOption {
    char letter;
    Value value;
    const char* reason;  // null when accepted
};

constexpr ShortOption SHORT_OPTIONS[] = {
    // Sound-file types, sample formats, headers and dither: the host does
    // the audio, so they describe a file that is never written.
    {'A', Value::NONE, nullptr},
    {'J', Value::NONE, nullptr},
    {'W', Value::NONE, nullptr},
    {'h', Value::NONE, nullptr},
    {'c', Value::NONE, nullptr},
    {'a', Value::NONE, nullptr},
    {'u', Value::NONE, nullptr},
    {'8', Value::NONE, nullptr},
    {'s', Value::NONE, nullptr},
    {'3', Value::NONE, nullptr},
    {'l', Value::NONE, nullptr},
    {'f', Value::NONE, nullptr},
    {'K', Value::NONE, nullptr},
    {'R', Value::NONE, nullptr},
    {'Z', Value::OPTIONAL_DIGIT, nullptr},
    // What the engine says and shows.
    {'v', Value::NONE, nullptr},
    {'d', Value::NONE, nullptr},
    {'g', Value::NONE, nullptr},
    {'N', Value::NONE, nullptr},
    {'H', Value::OPTIONAL_DIGITS, nullptr},
    {'m', Value::INTEGER, nullptr},
    // Devices the host replaces, buffer sizes it overrides.
    {'i', Value::TEXT, nullptr},
    {'o', Value::TEXT, nullptr},
    {'M', Value::TEXT, nullptr},
    {'Q', Value::TEXT, nullptr},
    {'n', Value::NONE, nullptr},
    {'b', Value::INTEGER, nullptr},
    {'B', Value::INTEGER, nullptr},
    // Rates, tempo, threads, table loading, the end of a MIDI file.
    {'r', Value::TEXT, nullptr},
    {'k', Value::TEXT, nullptr},
    {'t', Value::DECIMAL, nullptr},
    {'j', Value::INTEGER, nullptr},
    {'D', Value::NONE, nullptr},
    {'T', Value::NONE, nullptr},
    // Refused with a reason of their own; every other letter is refused too.
    {'L', Value::TEXT, SCORE_LINES_REASON},
    {'@', Value::TEXT, OPTIONS_FILE_REASON},
    {'O', Value::TEXT, MESSAGES_REASON},
    {'F', Value::TEXT, MIDI_FILE_REASON},
};

// How a long option ("--name") or a configuration option ("-+name") is
// written.
enum class Form : uint8_t {
    FLAG,    // the name alone ("-+no-name" too, for a configuration option)
    VALUE,   // "name=value"
    PREFIX,  // the name, which ends in ':', and a definition after it
};

struct NamedOption {
    const char* name;
    Form form;
};

// Csound compares long options in a fixed order, partly by prefix; none of
// these begins with a name that Csound compares before it, so each reaches
// the meaning it has here.
constexpr NamedOption LONG_OPTIONS[] = {
    // Rates, sizes and levels.
    {"sample-rate", Form::VALUE},
    {"control-rate", Form::VALUE},
    {"ksmps", Form::VALUE},
    {"nchnls", Form::VALUE},
    {"nchnls_i", Form::VALUE},
    {"0dbfs", Form::VALUE},
    {"iobufsamps", Form::VALUE},
    {"hardwarebufsamps", Form::VALUE},
    {"sample-accurate", Form::FLAG},
    {"num-threads", Form::VALUE},
    {"tempo", Form::VALUE},
    // Macros for the orchestra and the score.
    {"omacro:", Form::PREFIX},
    {"smacro:", Form::PREFIX},
    // What the engine says and shows.
    {"messagelevel", Form::VALUE},
    {"m-amps", Form::VALUE},
    {"m-range", Form::VALUE},
    {"m-warnings", Form::VALUE},
    {"m-raw", Form::VALUE},
    {"m-dB", Form::VALUE},
    {"m-benchmarks", Form::VALUE},
    {"csd-line-nums", Form::VALUE},
    {"heartbeat", Form::VALUE},
    {"verbose", Form::FLAG},
    {"notify", Form::FLAG},
    {"nodisplays", Form::FLAG},
    {"displays", Form::FLAG},
    {"asciidisplay", Form::FLAG},
    // How MIDI notes map to p-fields.
    {"midi-key", Form::VALUE},
    {"midi-key-cps", Form::VALUE},
    {"midi-key-oct", Form::VALUE},
    {"midi-key-pch", Form::VALUE},
    {"midi-velocity", Form::VALUE},
    {"midi-velocity-amp", Form::VALUE},
    {"terminate-on-midi", Form::FLAG},
    {"defer-gen1", Form::FLAG},
    // Devices the host replaces, and the file formats of a file never
    // written.
    {"output", Form::VALUE},
    {"input", Form::VALUE},
    {"midi-device", Form::VALUE},
    {"nosound", Form::FLAG},
    {"format", Form::VALUE},
    {"wave", Form::FLAG},
    {"aiff", Form::FLAG},
    {"au", Form::FLAG},
    {"ircam", Form::FLAG},
    {"noheader", Form::FLAG},
    {"nopeaks", Form::FLAG},
    {"rewrite", Form::FLAG},
    {"dither", Form::FLAG},
    {"dither-uniform", Form::FLAG},
    {"dither-triangular", Form::FLAG},
};

// Configuration options other than the MIDI module, which has a rule of
// its own.
constexpr NamedOption CONFIGURATION_OPTIONS[] = {
    {"rtaudio", Form::VALUE},
    {"skip_seconds", Form::VALUE},
    {"mute_tracks", Form::VALUE},
    {"raw_controller_mode", Form::FLAG},
    {"msg_color", Form::FLAG},
    {"id_title", Form::VALUE},
    {"id_copyright", Form::VALUE},
    {"id_scopyright", Form::VALUE},
    {"id_software", Form::VALUE},
    {"id_artist", Form::VALUE},
    {"id_comment", Form::VALUE},
    {"id_date", Form::VALUE},
};

struct Refusal {
    const char* prefix;
    const char* reason;
};

// Why some refused long options are refused; the others are simply not
// passed.
constexpr Refusal LONG_REFUSALS[] = {
    {"realtime", ENGINE_OPTIONS_REALTIME_REASON},
    {"sched", SCHEDULING_REASON},
    {"port", NETWORK_REASON},
    {"udp-", NETWORK_REASON},
    {"score-in", SCORE_LINES_REASON},
    {"opcode-lib", ENGINE_OPTIONS_LIBRARY_REASON},
    {"opcode-dir", FOLDER_REASON},
    {"env:", ENVIRONMENT_REASON},
    {"logfile", MESSAGES_REASON},
    {"midifile", MIDI_FILE_REASON},
};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool matches(const NamedOption& option, std::string_view text) {
    switch (option.form) {
        case Form::FLAG:
            return text == option.name;
        case Form::VALUE:
            return startsWith(text, option.name) && text.size() > strlen(option.name) &&
                   text[strlen(option.name)] == '=';
        case Form::PREFIX:
            return startsWith(text, option.name);
    }
    return false;
}

const ShortOption* findShortOption(char letter) {
    for (const ShortOption& option : SHORT_OPTIONS) {
        if (option.letter == letter) return &option;
    }
    return nullptr;
}

bool isAcceptedLongOption(std::string_view name) {
    for (const NamedOption& option : LONG_OPTIONS) {
        if (matches(option, name)) return true;
    }
    return false;
}

const char* longOptionReason(std::string_view name) {
    if (isAcceptedLongOption(name)) return nullptr;
    for (const Refusal& refusal : LONG_REFUSALS) {
        if (startsWith(name, refusal.prefix)) return refusal.reason;
    }
    return NOT_PASSED_REASON;
}

// Csound reads "-+name" and "-+no-name" as true and false for a switch.
const char* configurationReason(std::string_view setting) {
    const size_t equals = setting.find('=');
    if (equals != std::string_view::npos && setting.substr(0, equals) == "rtmidi") {
        return setting.substr(equals + 1) == "null" ? nullptr : MIDI_REASON;
    }
    const std::string_view flag = startsWith(setting, "no-") ? setting.substr(3) : setting;
    for (const NamedOption& option : CONFIGURATION_OPTIONS) {
        if (matches(option, setting) || (option.form == Form::FLAG && option.name == flag)) return nullptr;
    }
    return NOT_PASSED_REASON;
}

// --- Decoding one argument list ---------------------------------------------

struct Decoding {
    const char* const* words;
    int32_t count;
    int32_t word;  // the word at hand
    // Filled when a word is refused: which, the option's own name and why.
    int32_t refusedWord;
    char name[ENGINE_OPTIONS_NAME_SIZE];
    const char* reason;
};

const char* wordAt(const Decoding& decoding, int32_t index) {
    const char* word = decoding.words[index];
    return word != nullptr ? word : "";
}

bool refuse(Decoding* decoding, std::string_view name, const char* reason) {
    decoding->refusedWord = decoding->word;
    snprintf(decoding->name, sizeof decoding->name, "%.*s", static_cast<int>(name.size()), name.data());
    decoding->reason = reason;
    return false;
}

bool hasControlCharacters(std::string_view word) {
    for (char c : word) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// As many characters as Csound's sscanf("%d%n") takes: blanks, a sign,
// digits; 0 when there is no number (Csound would then go on from a
// position nobody set).
size_t integerLength(const char* text) {
    size_t at = 0;
    while (text[at] == ' ') ++at;
    if (text[at] == '+' || text[at] == '-') ++at;
    const size_t digits = at;
    while (isDigit(text[at])) ++at;
    return at > digits ? at : 0;
}

// Digits with at most one point, and nothing else: a number Csound's
// sscanf("%lg") takes whole, so that no letter follows it.
bool isPlainDecimal(const char* text) {
    while (*text == ' ') ++text;
    bool digits = false;
    bool point = false;
    for (; *text != '\0'; ++text) {
        if (isDigit(*text)) {
            digits = true;
        } else if (*text == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

// The value of the option just read: the rest of the word, or else the
// next word, which Csound takes unless it starts another option.
bool moveToValue(Decoding* decoding, const char** word, size_t* at, std::string_view name) {
    if ((*word)[*at] != '\0') return true;
    const int32_t next = decoding->word + 1;
    if (next >= decoding->count || wordAt(*decoding, next)[0] == '-' || wordAt(*decoding, next)[0] == '\0') {
        return refuse(decoding, name, VALUE_MISSING_REASON);
    }
    decoding->word = next;
    *word = wordAt(*decoding, next);
    *at = 0;
    return true;
}

// Letters combined in one word ("-dm0"), each with its value.
bool decodeLetters(Decoding* decoding) {
    const char* word = wordAt(*decoding, decoding->word);
    size_t at = 1;
    while (word[at] != '\0') {
        const char letter = word[at++];
        const char name[] = {'-', letter};
        const std::string_view optionName(name, sizeof name);
        const ShortOption* option = findShortOption(letter);
        if (option == nullptr) return refuse(decoding, optionName, NOT_PASSED_REASON);
        if (option->reason != nullptr) return refuse(decoding, optionName, option->reason);
        switch (option->value) {
            case Value::NONE:
                break;
            case Value::OPTIONAL_DIGITS:
                while (isDigit(word[at])) ++at;
                break;
            case Value::OPTIONAL_DIGIT:
                if (isDigit(word[at])) ++at;
                break;
            case Value::INTEGER: {
                if (!moveToValue(decoding, &word, &at, optionName)) return false;
                const size_t length = integerLength(word + at);
                if (length == 0) return refuse(decoding, optionName, NOT_A_NUMBER_REASON);
                at += length;
                break;
            }
            case Value::DECIMAL:
                if (!moveToValue(decoding, &word, &at, optionName)) return false;
                if (!isPlainDecimal(word + at)) return refuse(decoding, optionName, NOT_A_NUMBER_REASON);
                at = strlen(word);
                break;
            case Value::TEXT:
                if (!moveToValue(decoding, &word, &at, optionName)) return false;
                at = strlen(word);
                break;
        }
    }
    return true;
}

// The name a refusal shows: up to the value.
std::string_view optionName(std::string_view word, std::string_view ends) {
    return word.substr(0, word.find_first_of(ends, 2));
}

bool decodeWord(Decoding* decoding) {
    const std::string_view word = wordAt(*decoding, decoding->word);
    if (word.empty() || word[0] != '-') return refuse(decoding, word, NAMES_REASON);
    if (startsWith(word, "--")) {
        const char* reason = longOptionReason(word.substr(2));
        return reason == nullptr || refuse(decoding, optionName(word, "=:"), reason);
    }
    if (startsWith(word, "-+")) {
        const char* reason = configurationReason(word.substr(2));
        return reason == nullptr || refuse(decoding, optionName(word, "="), reason);
    }
    return decodeLetters(decoding);
}

bool decodeWords(Decoding* decoding) {
    for (decoding->word = 0; decoding->word < decoding->count; ++decoding->word) {
        // Csound drops some control characters from a value and takes others
        // as markers: no word that holds one means what it seems to.
        if (hasControlCharacters(wordAt(*decoding, decoding->word))) {
            return refuse(decoding, wordAt(*decoding, decoding->word), CONTROL_REASON);
        }
    }
    for (decoding->word = 0; decoding->word < decoding->count; ++decoding->word) {
        if (!decodeWord(decoding)) return false;
    }
    return true;
}

void fillRefusal(EngineOptionsRefusal* refusal, std::string_view option, const char* reason) {
    snprintf(refusal->option, sizeof refusal->option, "%.*s", static_cast<int>(option.size()), option.data());
    refusal->reason = reason;
}

// --- A .csd's option blocks ---------------------------------------------------

// Csound reads a .csd in lines of at most 4095 characters, the line end
// included (Top/one_file.c, my_fgets_cf); a longer line comes in pieces.
constexpr size_t CSOUND_LINE_LIMIT = 4095;
// Csound reads the text of an embedded <CsFile> in pieces of 1023
// characters, and that of the other embedded files by characters, stopping
// within a line: where a line is longer, its pieces would start where no
// line starts here. Below both, every piece starts a line.
constexpr size_t EMBEDDED_LINE_LIMIT = 1000;
// Csound reads at most 100 words from one option line.
constexpr int32_t MAX_LINE_WORDS = 99;

struct CsdLine {
    std::string_view text;  // without its line end
    bool ended;             // false when cut at the limit or by the end of the file
};

// The next line as Csound cuts it: at '\n', '\r' or "\r\n", and after
// CSOUND_LINE_LIMIT characters.
bool nextCsdLine(std::string_view file, size_t* offset, CsdLine* line) {
    const size_t start = *offset;
    if (start >= file.size()) return false;
    size_t at = start;
    while (at < file.size() && at - start < CSOUND_LINE_LIMIT) {
        const char c = file[at];
        if (c == '\n' || c == '\r') {
            line->text = file.substr(start, at - start);
            line->ended = true;
            ++at;
            if (c == '\r' && at < file.size() && file[at] == '\n') ++at;
            *offset = at;
            return true;
        }
        ++at;
    }
    line->text = file.substr(start, at - start);
    line->ended = false;
    *offset = at;
    return true;
}

std::string_view withoutBlanks(std::string_view text) {
    size_t first = 0;
    while (first < text.size() && isBlank(text[first])) ++first;
    size_t last = text.size();
    while (last > first && isBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

bool startsComment(std::string_view text) {
    return startsWith(text, ";") || startsWith(text, "#") || startsWith(text, "//");
}

bool embedsFiles(std::string_view file) {
    for (std::string_view tag : {"<CsFile", "<CsSampleB", "<CsMidifileB"}) {
        if (file.find(tag) != std::string_view::npos) return true;
    }
    return false;
}

bool hasLongLine(std::string_view file, size_t limit) {
    size_t start = 0;
    while (start <= file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string_view::npos) end = file.size();
        if (end - start >= limit) return true;
        start = end + 1;
    }
    return false;
}

// A character that means the same to Csound in every locale and needs no
// guess at how its quoting or escaping would read it.
bool isPlainOptionCharacter(char c) { return c >= 0x21 && c <= 0x7e && c != '"' && c != '\\'; }

// The words of one option line, each cut out into `buffer`. Csound splits at
// blanks, and a word that starts a comment ends the line.
int splitOptionLine(std::string_view line, char* buffer, const char** words, int32_t* count, std::string_view* bad) {
    *count = 0;
    size_t at = 0;
    size_t written = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at])) ++at;
        if (at >= line.size() || (*count > 0 && startsComment(line.substr(at)))) break;
        const size_t start = at;
        while (at < line.size() && !isBlank(line[at])) ++at;
        const std::string_view word = line.substr(start, at - start);
        for (char c : word) {
            if (!isPlainOptionCharacter(c)) {
                *bad = word;
                return -1;
            }
        }
        if (word.find("/*") != std::string_view::npos) {
            *bad = word;
            return -1;
        }
        if (*count >= MAX_LINE_WORDS) {
            *bad = word;
            return -2;
        }
        memcpy(buffer + written, word.data(), word.size());
        buffer[written + word.size()] = '\0';
        words[(*count)++] = buffer + written;
        written += word.size() + 1;
    }
    return 0;
}

// One line of an option block; `open` becomes false at its end tag.
int checkOptionLine(const CsdLine& line, bool* open, EngineOptionsRefusal* refusal) {
    if (!line.ended) {
        fillRefusal(refusal, BLOCK_NAME, LONG_LINE_REASON);
        return -1;
    }
    const std::string_view text = withoutBlanks(line.text);
    if (startsWith(text, "</CsOptions>")) {
        *open = false;
        return 0;
    }
    if (text.empty() || startsComment(text)) return 0;
    char buffer[CSOUND_LINE_LIMIT + 1];
    const char* words[MAX_LINE_WORDS];
    int32_t count = 0;
    std::string_view bad;
    const int split = splitOptionLine(text, buffer, words, &count, &bad);
    if (split != 0) {
        fillRefusal(refusal, bad, split == -1 ? AMBIGUOUS_REASON : TOO_MANY_REASON);
        return -1;
    }
    // Csound takes a first word that is not an option for the program's name.
    const int32_t first = count > 0 && words[0][0] != '-' ? 1 : 0;
    Decoding decoding{};
    decoding.words = words + first;
    decoding.count = count - first;
    if (decodeWords(&decoding)) return 0;
    fillRefusal(refusal, decoding.name, decoding.reason);
    return -1;
}

}  // namespace

int EngineOptions_checkArguments(int32_t count, const char* const* words, EngineOptionsRefusal* refusal) {
    Decoding decoding{};
    decoding.words = words;
    decoding.count = count;
    if (decodeWords(&decoding)) return 0;
    // The argument as the client sent it names the option, unless what was
    // refused sits in the value that follows one.
    const char* word = wordAt(decoding, decoding.refusedWord);
    fillRefusal(refusal, word[0] == '-' ? std::string_view(word) : std::string_view(decoding.name), decoding.reason);
    return -1;
}

int EngineOptions_checkCsdText(const char* text, size_t size, EngineOptionsRefusal* refusal) {
    const std::string_view file(text, size);
    // Csound stops reading at a zero byte within each piece it reads, and
    // reads on after the piece.
    if (file.find('\0') != std::string_view::npos) {
        fillRefusal(refusal, BLOCK_NAME, ZERO_BYTE_REASON);
        return -1;
    }
    if (embedsFiles(file) && hasLongLine(file, EMBEDDED_LINE_LIMIT)) {
        fillRefusal(refusal, BLOCK_NAME, LONG_LINE_REASON);
        return -1;
    }
    // Every line that starts a block is taken as one, also where Csound would
    // be reading an orchestra or a score: a block seen here that Csound
    // skips costs a refusal at most, one missed here would be read unchecked.
    size_t offset = 0;
    bool open = false;
    CsdLine line{};
    while (nextCsdLine(file, &offset, &line)) {
        if (!open) {
            open = startsWith(withoutBlanks(line.text), "<CsOptions>");
        } else if (checkOptionLine(line, &open, refusal) != 0) {
            return -1;
        }
    }
    return 0;
}

int EngineOptions_checkCsdFile(const char* path, EngineOptionsRefusal* refusal) {
    if (path == nullptr || path[0] == '\0') return 0;
    // Not waiting for a FIFO's writer: only a regular file is read here.
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return 0;
    struct stat status {};
    FILE* file = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) ? fdopen(descriptor, "rb") : nullptr;
    if (file == nullptr) {
        close(descriptor);
        return 0;
    }
    // The whole file is held to be checked: a file far larger than any
    // orchestra (a recording, a library named as one) is refused unread.
    if (status.st_size > ENGINE_OPTIONS_LARGEST_FILE) {
        fclose(file);
        fillRefusal(refusal, "the orchestra file", "it is larger than any orchestra this server reads (64 MiB)");
        return -1;
    }
    size_t size = 0;
    char* text = EngineOptions_readWhole(file, &size);
    fclose(file);
    // Unread here, the file is checked as the engine reads it all the same.
    const int result = text != nullptr ? EngineOptions_checkCsdText(text, size, refusal) : 0;
    delete[] text;
    return result;
}

char* EngineOptions_readWhole(FILE* file, size_t* size) {
    size_t capacity = 65536;
    *size = 0;
    char* text = new (std::nothrow) char[capacity];
    while (text != nullptr) {
        *size += fread(text + *size, 1, capacity - *size, file);
        if (*size < capacity) break;
        char* larger = new (std::nothrow) char[capacity * 2];
        if (larger != nullptr) memcpy(larger, text, *size);
        delete[] text;
        text = larger;
        capacity *= 2;
    }
    if (text != nullptr && ferror(file) != 0) {
        delete[] text;
        text = nullptr;
    }
    return text;
}
