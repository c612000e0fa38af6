// The argument vector an instance hands to csoundCompile: "csound", then the
// arguments clients added (in arrival order), then the arguments generated
// from the instance's settings by the last initialize. The generated part is
// replaced as a whole at every initialize, so an instance can be compiled
// again without naming its orchestra and score twice.
#pragma once

#include <cstdint>

constexpr int32_t COMMAND_LINE_ARGS_CAPACITY = 32;  // arguments, "csound" included

struct CommandLineArgs {
    const char* argv[COMMAND_LINE_ARGS_CAPACITY];  // owned copies; unfilled slots are null
    int32_t lengths[COMMAND_LINE_ARGS_CAPACITY];
    int32_t argc;
    // How many of the last `argc` entries the last initialize generated.
    int32_t generatedCount;
};

// A vector holding "csound"; null when memory cannot be had.
CommandLineArgs* CommandLineArgs_init();
void CommandLineArgs_destroy(CommandLineArgs* arguments);

// Stores a copy of `text` after the arguments added so far and before the
// generated ones. Returns 0, or -1 with one printed line when all 32 slots are
// taken (or memory fails); the vector is then unchanged.
int CommandLineArgs_add(CommandLineArgs* arguments, const char* text);

// Replaces the generated part with copies of `texts`. Returns 0, or -1 with
// one printed line when "csound", the added arguments and `count` texts do not
// fit into the 32 slots (or memory fails); the vector is then unchanged.
int CommandLineArgs_replaceGenerated(CommandLineArgs* arguments, const char* const* texts, int32_t count);

int32_t CommandLineArgs_argc(const CommandLineArgs* arguments);
// Shaped for csoundCompile.
const char** CommandLineArgs_argv(CommandLineArgs* arguments);
int32_t CommandLineArgs_generatedCount(const CommandLineArgs* arguments);

// Prints the vector, one argument a line.
void CommandLineArgs_debug(const CommandLineArgs* arguments);
