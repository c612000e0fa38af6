// Orchestras that make Csound 6.18 fault while it performs, after the first
// hundred control cycles (which is as far as a compile trial looks): one of
// each way found. Each starts from the header sr 44100, ksmps 32, nchnls 2.
#pragma once

struct FaultingOrchestra {
    const char* name;
    const char* orchestra;
    const char* score;
};

inline constexpr FaultingOrchestra kFaultingOrchestras[] = {
    {"array index gone huge", "instr 1\n  kA[] init 4\n  kt timeinsts\n  kA[(kt > 0.2 ? 1e10 : 0)] = 1\nendin\n",
     "i1 0 3\n"},
    {"delay time gone NaN",
     "instr 1\n  kt timeinsts\n  kd = (kt > 0.2 ? sqrt(-1) : 10)\n  a1 oscili 0.1, 440\n"
     "  a2 vdelay a1, a(kd), 100\n  outs a2, a2\nendin\n",
     "i1 0 3\n"},
    {"table freed under a playing note",
     "instr 1\n  a1 oscili 0.1, 440, 1\n  outs a1, a1\nendin\ninstr 2\n  i1 ftgen 1, 0, 16, 10, 1\n  ftfree 1, 0\nendin\n",
     "f 1 0 16384 10 1\ni1 0 3\ni2 0.2 1\n"},
    {"a score loop left open", "instr 1\n  scoreline_i \"{ 2\"\nendin\n", "i1 0.2 1\n"},
    {"an opcode that calls itself", "opcode deep, k, k\n  kx xin\n  ky deep kx\n  xout ky\nendop\n"
                                    "instr 1\n  k1 deep 1\nendin\n",
     "i1 0.2 1\n"},
    {"an overflow at the start", "instr 1\n  k1 = 1e300 * 1e300\n  a1 oscili k1, 440\n  outs a1, a1\nendin\n",
     "i1 0.2 1\n"},
};

