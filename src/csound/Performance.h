// The orchestra, score and MIDI names as they stood at the instance's last
// initialize, whether or not that compile succeeded.
#pragma once

struct Performance {
    char* MIDIFileName;
    char* orchestraFileName;
    char* scoreFileName;
    char* MIDIRefName;
    char* orchestraRefName;
    char* scoreRefName;
};

// Six empty texts; null when memory cannot be had.
Performance* Performance_init();
void Performance_destroy(Performance* performance);

// Each stores the file name, then the reference name, each on its own: a text
// over 1023 characters is dropped silently and the stored one stays.
void Performance_setOrchestraFilename(Performance* performance, const char* refName, const char* fileName);
void Performance_setScoreFilename(Performance* performance, const char* refName, const char* fileName);
void Performance_setMIDIFilename(Performance* performance, const char* refName, const char* fileName);

const char* Performance_orchestraFileName(const Performance* performance);
const char* Performance_scoreFileName(const Performance* performance);
const char* Performance_MIDIFileName(const Performance* performance);
const char* Performance_orchestraRefName(const Performance* performance);
const char* Performance_scoreRefName(const Performance* performance);
const char* Performance_MIDIRefName(const Performance* performance);
