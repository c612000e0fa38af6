#!/usr/bin/env python3
"""A rhythm played in time from the client: each note is sent 100 ms ahead in
a bundle stamped by the server's clock, and starts on its frame.

    python3 examples/timed_rhythm.py --port 7000 [--recording PATH]

Plays two bars of a rhythm on a grid of sixteenth notes at 120 beats per
minute. With --recording (the file the server records to, its -record
option), it then finds the notes' onsets in the recording and prints how far
each lies from its place on the grid; it exits with status 1 if any is more
than one frame off. The instrument runs with ksmps 1, so a note can start on
any frame.
"""

import argparse
import os
import sys
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python"))
import tamberlo  # noqa: E402

ORCHESTRA = """
sr = {sample_rate}
ksmps = 1
nchnls = 2
0dbfs = 1

instr 1                 ; a click: a level held for p3, then silence
  alevel linseg p4, p3, p4
  outs alevel, alevel
endin
"""

SIXTEENTH = 0.125       # seconds, at 120 beats per minute
# Steps of a bar of sixteen sixteenths that sound, with their levels.
RHYTHM = {0: 0.5, 3: 0.3, 6: 0.3, 8: 0.5, 10: 0.2, 11: 0.3, 14: 0.4}
BARS = 2
AHEAD = 0.1             # seconds between sending a note and its time


def read_left_channel(path: str) -> tuple[list[float], int]:
    with wave.open(path, "rb") as recording:
        rate = recording.getframerate()
        data = recording.readframes(recording.getnframes())
    samples = memoryview(data).cast("h")
    return [samples[k] / 32768 for k in range(0, len(samples), 2)], rate


def onsets(signal: list[float], threshold: float = 0.05, gap: int = 1000) -> list[int]:
    """Frames at which the signal starts sounding after `gap` frames of silence."""
    found, quiet = [], gap
    for index, value in enumerate(signal):
        if abs(value) > threshold:
            if quiet >= gap:
                found.append(index)
            quiet = 0
        else:
            quiet += 1
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7000)
    parser.add_argument("--recording", help="the server's -record file, to check the onsets in")
    options = parser.parse_args()

    with tamberlo.Client(options.host, options.port, timeout=15) as client:
        sample_rate = client.status().sample_rate
        drums = client.new("rhythm")
        drums.orchestra_string("main", ORCHESTRA.format(sample_rate=sample_rate))
        drums.score_string("main", "f0 3600\n")  # keep the engine running
        if not drums.initialize():
            print("timed_rhythm: the instance did not initialize", file=sys.stderr)
            return 1
        drums.perform()
        client.sync()

        clock = client.clock()
        step = round(SIXTEENTH * clock.sample_rate)
        # The first note half a second from the clock's reading, on a frame.
        first = clock.frame + round(0.5 * clock.sample_rate)
        grid = []
        for bar in range(BARS):
            for sixteenth, level in sorted(RHYTHM.items()):
                grid.append((first + (bar * 16 + sixteenth) * step, level))
        for frame, level in grid:
            # Sent AHEAD seconds before the note is due, by the server's clock.
            due = clock.time_of_frame(frame) - clock.offset
            time.sleep(max(0.0, due - AHEAD - time.time()))
            with client.bundle(frame=frame):
                drums.event("i", 1, 0, 0.02, level)
        time.sleep(AHEAD + 0.2)
        late = client.status().late_bundles
        print(f"{len(grid)} notes sent {AHEAD * 1000:.0f} ms ahead, {late} arrived late")
        drums.shutdown()  # the last instance: the device closes, the recording is complete

    if options.recording is None:
        return 0
    time.sleep(1.5)  # the recorder brings its header up to date once a second
    signal, rate = read_left_channel(options.recording)
    found = onsets(signal[grid[0][0] - step:])
    found = [grid[0][0] - step + frame for frame in found]
    if len(found) < len(grid):
        print(f"timed_rhythm: {len(found)} onsets in the recording, {len(grid)} expected", file=sys.stderr)
        return 1
    errors = [onset - frame for onset, (frame, _) in zip(found, grid)]
    print("onset - grid, in frames:", " ".join(str(error) for error in errors))
    print(f"largest: {max(abs(error) for error in errors)} frames at {rate} Hz")
    return 0 if all(abs(error) <= 1 for error in errors) else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (tamberlo.TamberloError, OSError) as error:
        print(f"timed_rhythm: {error}", file=sys.stderr)
        sys.exit(1)
