/*
 * Writes ALSA configuration text for the tamberlo_test plugin: one block naming its library, then
 * one block for each PCM description. The text is built in memory before the file is opened, and
 * the path returned can go to a child's environment or to this process's own.
 */
#include "support/TestSoundCard.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// ALSA strings are double-quoted; the paths used here hold no quotes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

void writePcm(std::ostream& out, const TestSoundCardPcm& pcm) {
    out << "pcm." << pcm.name << " {\n";
    // Only "hw" declares arguments, which ALSA fills from the name: "hw:0,0" sets CARD to "0" and
    // DEV to 0.
    if (pcm.name == "hw") {
        out << "    @args [ CARD DEV SUBDEV ]\n"
               "    @args.CARD { type string default \"0\" }\n"
               "    @args.DEV { type integer default 0 }\n"
               "    @args.SUBDEV { type integer default -1 }\n";
    }
    out << "    type tamberlo_test\n";
    // A setting left at zero or empty is not written at all, here and below.
    if (pcm.rate != 0) out << "    rate " << pcm.rate << "\n";
    if (pcm.sineHz > 0.0) out << "    sine " << pcm.sineHz << "\n    amplitude " << pcm.amplitude << "\n";
    if (!pcm.recordPath.empty()) out << "    record " << quoted(pcm.recordPath) << "\n";
    if (!pcm.fault.empty()) {
        out << "    fault " << pcm.fault << "\n    fault_stream " << pcm.faultStream << "\n"
            << "    fault_after_periods " << pcm.faultAfterPeriods << "\n";
        if (pcm.faultOpens != 0) out << "    fault_opens " << pcm.faultOpens << "\n";
    }
    if (pcm.refuseOpens != 0) out << "    refuse_opens " << pcm.refuseOpens << "\n";
    out << "}\n";
}

}  // namespace

std::string TestSoundCard_modulePath() {
    return std::string(TAMBERLO_BUILD_DIR) + "/tools/libasound_module_pcm_tamberlo_test.so";
}

std::string TestSoundCard_writeConfig(const std::string& configPath, const std::vector<TestSoundCardPcm>& pcms) {
    std::ostringstream text;
    text << "pcm_type.tamberlo_test {\n    lib " << quoted(TestSoundCard_modulePath()) << "\n}\n";
    for (const auto& pcm : pcms) writePcm(text, pcm);
    std::ofstream file(configPath, std::ios::trunc);
    file << text.str();
    file.close();
    // close() flushes and sets the fail bit on error, so this one test covers opening, writing and
    // flushing.
    return file ? configPath : std::string();
}

std::pair<std::string, std::string> TestSoundCard_environment(const std::string& configPath) {
    return {"ALSA_CONFIG_PATH", configPath};
}

// The 1 replaces a value already set, so a later test can switch to its own file.
void TestSoundCard_use(const std::string& configPath) { setenv("ALSA_CONFIG_PATH", configPath.c_str(), 1); }
