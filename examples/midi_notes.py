#!/usr/bin/env python3
"""MIDI notes: an arpeggio and a chord played on an instance as MIDI bytes.

    python3 examples/midi_notes.py --port 7000

The orchestra routes every MIDI channel to instrument 1, which plays the note
and reports its number back with `outvalue "note"`; the server forwards that
as "/channel/note". The example exits with status 1 unless every note it
played was reported.
"""

import argparse
import os
import queue
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python"))
import tamberlo  # noqa: E402

ORCHESTRA = """
sr = {sample_rate}
ksmps = 32
nchnls = 2
0dbfs = 1

massign 0, 1            ; every MIDI channel plays instrument 1

instr 1
  inote notnum
  iamp veloc 0, 0.3
  kfirst init 1
  if kfirst == 1 then   ; report the note once, at its first control cycle
    outvalue "note", inote
    kfirst = 0
  endif
  kenv madsr 0.01, 0.1, 0.7, 0.2
  asig vco2 iamp * kenv, cpsmidinn(inote), 12
  outs asig, asig
endin
"""

ARPEGGIO = [60, 64, 67, 72]
CHORD = [48, 55, 64]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7000)
    parser.add_argument("--password-file", help="file holding the server's secret (-password-file)")
    options = parser.parse_args()

    with tamberlo.Client(options.host, options.port, timeout=15,
                         password=tamberlo.read_password(options.password_file)) as client:
        reported = client.subscribe("/channel/note")
        sample_rate = client.status().sample_rate
        keys = client.new("midi")
        keys.orchestra_string("main", ORCHESTRA.format(sample_rate=sample_rate))
        keys.score_string("main", "f0 3600\n")
        if not keys.initialize():
            print("midi_notes: the instance did not initialize", file=sys.stderr)
            return 1
        keys.perform()

        for note in ARPEGGIO:                       # one three-byte message at a time
            keys.note_on(note, velocity=100)
            time.sleep(0.25)
            keys.note_off(note)
        chord_on = [byte for note in CHORD for byte in (0x90, note, 90)]
        keys.midi_stream(chord_on)                  # several messages in one command
        time.sleep(0.8)
        keys.midi_stream([byte for note in CHORD for byte in (0x80, note, 0)])
        time.sleep(0.3)

        heard = set()
        deadline = time.monotonic() + 3
        while not set(ARPEGGIO + CHORD) <= heard and time.monotonic() < deadline:
            try:
                heard.add(round(reported.get(timeout=0.2)[0]))
            except queue.Empty:
                pass
        print("notes reported by the orchestra:", sorted(heard))
        missing = sorted(set(ARPEGGIO + CHORD) - heard)
        keys.shutdown()
        if missing:
            print(f"midi_notes: no report for notes {missing}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (tamberlo.TamberloError, OSError) as error:
        print(f"midi_notes: {error}", file=sys.stderr)
        sys.exit(1)
