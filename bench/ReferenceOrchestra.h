// The orchestra every DSP figure is measured with: six oscillators, two
// filters and a reverb, about what a live coder's voice asks of an engine.
#pragma once

inline constexpr const char* kReferenceOrchestraText = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1

instr 1
  klfo lfo 1500, 0.3
  klfo2 lfo 900, 0.17
  a1 vco2 0.1, 110
  a2 vco2 0.1, 110.7, 2, 0.3
  a3 vco2 0.1, 164.8
  a4 vco2 0.1, 220.3
  a5 vco2 0.1, 219.6, 2, 0.4
  a6 vco2 0.1, 329.9
  aleft moogladder a1 + a2 + a3, 2000 + klfo, 0.6
  aright moogladder a4 + a5 + a6, 1800 + klfo2, 0.5
  aL, aR freeverb aleft, aright, 0.8, 0.5
  outs aL * 0.5, aR * 0.5
endin
)";
