// /<instance>/setup/...: orchestra, score and MIDI file, options and the
// compile of an instance.
#pragma once

#include "routing/MessageRouter.h"

constexpr int32_t SETUP_FILE_NAME_SIZE = 256;

// "/server/error" 8 for orchestra_string and score_string when the files the
// server keeps for its clients would pass -disk-limit.
constexpr const char* SETUP_DISK_FULL_TEXT = "disk limit reached: the server keeps no more files for clients\n";

// The compile of the instance's setup, in place (the caller has made sure
// nothing else touches the engine): the named files are checked, the whole
// setup is tried in a process of its own, then compiled here. 0, or the
// failed compile's result; the reason is kept with the instance.
int32_t Setup_compile(CsoundInstance* instance);
// Ends any compile trial still running (the server is shutting down).
void Setup_cancelCompileTrials();
// The trials are on in the server. A process that drives the router itself
// without the server binary to start (a fuzz target) turns them off, and
// then has to keep the texts Csound crashes on away from its engines.
void Setup_useCompileTrials(bool enabled);
// "/server/error" 4 with the standard text and Csound's error lines.
void Setup_replyCompileFailure(TCP_Client* client, CsoundInstance* instance);

void setup(PathComponents* components, const OSC_Arguments* arguments, TCP_Client* client,
           CsoundInstance* instance) TS_REQUIRES(instance->lock);

// Forms "_<instance>_<reference><extension>" in `fileName`, with "_" in
// either name written "%5F" and "%" written "%25", so that no two pairs share
// a file. Refuses (returns false) names that would lead outside the working
// directory ("/") or not fit.
bool Setup_writtenFileName(const char* instanceName, const char* referenceName, const char* extension,
                           char* fileName, int32_t size);
