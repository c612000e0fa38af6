<CsoundSynthesizer>
<CsOptions>
-odac -iadc -d -m0 --sample-accurate ; a comment
-B 1024 -b 256 --ksmps=32
</CsOptions>
<CsInstruments>
sr = 44100
instr 1
endin
</CsInstruments>
<CsScore>
i1 0 1
</CsScore>
</CsoundSynthesizer>
