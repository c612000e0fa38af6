#!/usr/bin/env python3
"""A first piece: one sine tone from an orchestra sent as text.

Start the server in one terminal (no sound card needed; the sound goes to
first.wav in the server's working directory):

    scripts/serve -device clock -record first.wav

and run this in another:

    python3 examples/first_piece.py --port 7000

It creates the instance "first", plays a two-second 440 Hz tone, waits until
the score has ended, removes the instance and exits (status 1 if something it
expected did not arrive).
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

instr 1                 ; p4: frequency in Hz, p5: amplitude (0 to 1)
  aenv linseg 0, 0.05, 1, p3 - 0.1, 1, 0.05, 0
  asig poscil p5 * aenv, p4
  outs asig, asig
endin
"""

# One note from 0 s for 2 s; the score, and so the performance, ends after it.
SCORE = "i 1 0 2 440 0.3\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7000)
    parser.add_argument("--password-file", help="file holding the server's secret (-password-file)")
    parser.add_argument("--verbose", action="store_true", help="print Csound's messages")
    options = parser.parse_args()

    with tamberlo.Client(options.host, options.port, timeout=15,
                         password=tamberlo.read_password(options.password_file)) as client:
        if options.verbose:
            client.on("/csound", lambda message: print(message[0], end=""))

        # The orchestra's sample rate must be the server's.
        sample_rate = client.status().sample_rate
        first = client.new("first")
        first.orchestra_string("main", ORCHESTRA.format(sample_rate=sample_rate))
        first.score_string("main", SCORE)
        if not first.initialize():
            print("first_piece: the instance did not initialize", file=sys.stderr)
            return 1
        print(f"compiled at {first.sample_rate():g} Hz, ksmps {first.ksmps()}")

        first.perform()
        print("playing a 440 Hz tone for 2 seconds...")
        done = client.wait_for("/notification/done_performing", timeout=10)
        print(f"the score has ended (Csound returned {done[0]})")
        first.shutdown()
    print("done: with -record, the tone is in the server's WAV file")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (tamberlo.TamberloError, OSError) as error:
        print(f"first_piece: {error}", file=sys.stderr)
        sys.exit(1)
