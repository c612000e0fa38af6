#!/usr/bin/env python3
"""A four-track drum and bass pattern on the sequencer, changed while it plays.

    python3 examples/sequencer_pattern.py --port 7000

Builds kick, snare, hi-hat and bass tracks in the instance "pattern", loops
one bar of four beats, and while it plays raises the tempo, mutes the hi-hat,
solos the bass, and stops after eight beats. It follows the music through the
server's time notifications and exits with status 1 if an expected reply or
notification does not arrive.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python"))
import tamberlo  # noqa: E402

ORCHESTRA = """
sr = {sample_rate}
ksmps = 32
nchnls = 2
0dbfs = 1

; Every instrument takes p4 (a MIDI note number) and p5 (amplitude).
instr 1                 ; kick: a sine falling in pitch
  kpitch expon 160, p3, 40
  aenv expon 1, p3, 0.001
  asig poscil p5 * aenv, kpitch
  outs asig, asig
endin

instr 2                 ; snare: a burst of noise
  aenv expon 1, p3, 0.001
  asig rand p5
  outs asig * aenv, asig * aenv
endin

instr 3                 ; hi-hat: short, bright noise
  aenv expon 1, p3, 0.001
  anoise rand p5
  asig buthp anoise, 7000
  outs asig * aenv, asig * aenv
endin

instr 4                 ; bass: a filtered saw on the note p4
  kenv linseg 0, 0.01, 1, p3 - 0.02, 1, 0.01, 0
  asig vco2 p5 * kenv, cpsmidinn(p4)
  asig moogladder asig, 900, 0.3
  outs asig, asig
endin
"""

# (instrument, [(start beat, duration in beats, note, amplitude), ...])
PATTERN = {
    "kick": (1, [(beat, 0.5, 36, 0.5) for beat in (0, 1, 2, 3)]),
    "snare": (2, [(beat, 0.25, 38, 0.3) for beat in (1, 3)]),
    "hihat": (3, [(step / 2, 0.125, 42, 0.15) for step in range(8)]),
    "bass": (4, [(0, 0.5, 36, 0.25), (0.75, 0.25, 36, 0.25), (1.5, 0.5, 39, 0.25),
                 (2, 0.75, 41, 0.25), (3, 0.5, 43, 0.25), (3.5, 0.5, 39, 0.25)]),
}


def wait_until_beat(client: tamberlo.Client, elapsed: float, seen: list) -> None:
    """Reads time notifications until the sequencer has played `elapsed` beats."""
    while True:
        notification = client.wait_for("/notification/time", timeout=10)
        seen.append(notification.arguments)
        if notification[1] >= elapsed:
            return


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7000)
    parser.add_argument("--password-file", help="file holding the server's secret (-password-file)")
    options = parser.parse_args()

    with tamberlo.Client(options.host, options.port, timeout=15,
                         password=tamberlo.read_password(options.password_file)) as client:
        sample_rate = client.status().sample_rate
        pattern = client.new("pattern")
        pattern.orchestra_string("main", ORCHESTRA.format(sample_rate=sample_rate))
        pattern.score_string("main", "f0 3600\n")  # keep the engine running
        if not pattern.initialize():
            print("sequencer_pattern: the instance did not initialize", file=sys.stderr)
            return 1

        sequencer = pattern.sequencer
        tracks = {}
        for name, (instrument, notes) in PATTERN.items():
            track = sequencer.add_track(tag=name)
            sequencer.set_track_instrument(track, instrument)
            for start, duration, note, amplitude in notes:
                sequencer.add_event(track, start, duration, note, amplitude)
            tracks[name] = track
        print("tracks:", ", ".join(f"{name} = {ident}" for name, ident in tracks.items()))

        sequencer.set_loop_points(0, 4)
        sequencer.set_loop_enabled(True)
        sequencer.set_tempo(120)
        sequencer.set_timing_mode(1)   # events on the exact sample of their beat
        sequencer.set_sync_mode(1)     # "/sequencer/beatsync" on every beat
        pattern.register_time(0.25)    # "/notification/time" every quarter beat
        client.sync()                  # every setting above has been accepted

        seen = []
        sequencer.play()
        print("playing at 120 bpm")
        wait_until_beat(client, 2, seen)

        sequencer.set_tempo(150)
        tempo = sequencer.tempo()
        if abs(tempo - 150) > 1e-3:
            print(f"sequencer_pattern: tempo is {tempo}, expected 150", file=sys.stderr)
            return 1
        print("tempo now 150 bpm")
        wait_until_beat(client, 4, seen)

        sequencer.mute(tracks["hihat"])
        print("hi-hat muted")
        wait_until_beat(client, 5, seen)

        sequencer.solo(tracks["bass"])
        print("bass solo")
        wait_until_beat(client, 6, seen)

        sequencer.solo(tracks["bass"], False)
        sequencer.mute(tracks["hihat"], False)
        print("all tracks back")
        wait_until_beat(client, 8, seen)

        sequencer.stop()
        pattern.unregister_time()
        client.sync()

        beats = client.take_all("/sequencer/beatsync")
        wrapped = any(later[0] < earlier[0] for earlier, later in zip(seen, seen[1:]))
        print(f"{len(seen)} time notifications, {len(beats)} beat syncs, "
              f"loop wrapped: {'yes' if wrapped else 'no'}")
        if len(beats) < 6 or not wrapped:
            print("sequencer_pattern: expected beat syncs and a loop wrap within 8 beats",
                  file=sys.stderr)
            return 1
        pattern.shutdown()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (tamberlo.TamberloError, OSError) as error:
        print(f"sequencer_pattern: {error}", file=sys.stderr)
        sys.exit(1)
