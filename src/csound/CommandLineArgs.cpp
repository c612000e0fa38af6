/*
 * Maintains one array in two runs: the program name and added arguments first, then the generated
 * ones. The boundary is not stored but derived from argc and generatedCount, so both must change
 * in step with the array. Each slot below argc owns its own heap copy, which is freed when the
 * generated run is replaced or the vector destroyed.
 */
#include "csound/CommandLineArgs.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "support/output.h"

namespace {

char* copyText(const char* text, int32_t* length) {
    size_t size = std::strlen(text);
    // The length must fit an int32_t with room for the terminator; the callers report this refusal
    // as out of memory too.
    if (size > INT32_MAX - 1) return nullptr;
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, size + 1);
    *length = static_cast<int32_t>(size);
    return copy;
}

void releaseSlot(CommandLineArgs* arguments, int32_t slot) {
    // The copies come from malloc, so they go back through free; the cast only removes the const
    // that argv's type adds.
    std::free(const_cast<char*>(arguments->argv[slot]));
    arguments->argv[slot] = nullptr;
    arguments->lengths[slot] = 0;
}

// Index of the first generated argument: with argc 5 and 2 generated it is 3.
int32_t addedEnd(const CommandLineArgs* arguments) {
    return arguments->argc - arguments->generatedCount;
}

}  // namespace

CommandLineArgs* CommandLineArgs_init() {
    auto* arguments = new (std::nothrow) CommandLineArgs{};
    if (arguments == nullptr) {
        output(1, "out of memory\n");
        return nullptr;
    }
    // The first add fills slot 0, and later ones land behind it. If it fails no slot owns
    // anything, so a plain delete is enough.
    if (CommandLineArgs_add(arguments, "csound") != 0) {
        delete arguments;
        return nullptr;
    }
    return arguments;
}

void CommandLineArgs_destroy(CommandLineArgs* arguments) {
    if (arguments == nullptr) return;
    for (int32_t slot = 0; slot < arguments->argc; ++slot) releaseSlot(arguments, slot);
    delete arguments;
}

int CommandLineArgs_add(CommandLineArgs* arguments, const char* text) {
    if (arguments->argc >= COMMAND_LINE_ARGS_CAPACITY) {
        output(1, "CommandLineArgs_add: all %d argument slots are taken, argument refused\n",
               COMMAND_LINE_ARGS_CAPACITY);
        return -1;
    }
    int32_t length = 0;
    // A null text still takes a slot, as an empty argument.
    char* copy = copyText(text == nullptr ? "" : text, &length);
    if (copy == nullptr) {
        output(1, "out of memory\n");
        return -1;
    }
    // Make room in front of the generated part.
    int32_t slot = addedEnd(arguments);
    // Goes from the top down so no entry is overwritten before it has moved: with argc 5 and slot
    // 3, entry 4 moves to 5, then 3 to 4.
    for (int32_t moved = arguments->argc; moved > slot; --moved) {
        arguments->argv[moved] = arguments->argv[moved - 1];
        arguments->lengths[moved] = arguments->lengths[moved - 1];
    }
    arguments->argv[slot] = copy;
    arguments->lengths[slot] = length;
    arguments->argc += 1;
    return 0;
}

int CommandLineArgs_replaceGenerated(CommandLineArgs* arguments, const char* const* texts, int32_t count) {
    int32_t first = addedEnd(arguments);
    // Compares count with the free slots rather than adding it to first, a sum that could overflow
    // for a huge count.
    if (count < 0 || count > COMMAND_LINE_ARGS_CAPACITY - first) {
        output(1, "CommandLineArgs: %d generated arguments do not fit after %d others into %d slots\n", count,
               first, COMMAND_LINE_ARGS_CAPACITY);
        return -1;
    }
    // Copy everything before touching the vector, so a failure leaves it whole.
    char* copies[COMMAND_LINE_ARGS_CAPACITY] = {};
    int32_t lengths[COMMAND_LINE_ARGS_CAPACITY] = {};
    for (int32_t index = 0; index < count; ++index) {
        copies[index] = copyText(texts[index] == nullptr ? "" : texts[index], &lengths[index]);
        if (copies[index] == nullptr) {
            // Only the copies before the failed index exist.
            for (int32_t made = 0; made < index; ++made) std::free(copies[made]);
            output(1, "out of memory\n");
            return -1;
        }
    }
    // Needs the old argc, so it runs before argc is updated. It also nulls the slots: when 4
    // generated arguments shrink to 2, the last two stay null.
    for (int32_t slot = first; slot < arguments->argc; ++slot) releaseSlot(arguments, slot);
    for (int32_t index = 0; index < count; ++index) {
        arguments->argv[first + index] = copies[index];
        arguments->lengths[first + index] = lengths[index];
    }
    arguments->argc = first + count;
    arguments->generatedCount = count;
    return 0;
}

int32_t CommandLineArgs_argc(const CommandLineArgs* arguments) {
    return arguments->argc;
}

const char** CommandLineArgs_argv(CommandLineArgs* arguments) {
    // Exposes the vector's own array, not a copy: a later add may shift its entries, and replacing
    // the generated part frees some of them.
    return arguments->argv;
}

int32_t CommandLineArgs_generatedCount(const CommandLineArgs* arguments) {
    return arguments->generatedCount;
}

// One write for the whole list: a compile runs on a thread of its own, and
// the network thread's lines must not land in the middle of it.
void CommandLineArgs_debug(const CommandLineArgs* arguments) {
    std::string text = "Command Line Arguments Debug\n";
    try {
        for (int32_t slot = 0; slot < arguments->argc; ++slot) {
            text += "argument: ";
            text += arguments->argv[slot];
            text += "\n";
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    output(1, "%s", text.c_str());
}
