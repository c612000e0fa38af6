#!/usr/bin/env python3
"""Two clients sharing one instance.

    python3 examples/two_clients.py --port 7000

Alice creates and compiles the instance "duo"; Bob attaches to it with "/new".
Each sees the other's sequencer edits (those replies go to every attached
client), both receive what the orchestra reports, and only Bob, who asked for
them, receives time notifications. When Alice removes the instance, both are
disconnected, since neither is attached to another one. Exits with status 1 if
anything expected does not arrive.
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

chn_k "gain", 1         ; set by the clients with /duo/channel/gain

instr 1                 ; a plucked note: p4 MIDI note, p5 amplitude
  kgain chnget "gain"
  asig pluck p5, cpsmidinn(p4), cpsmidinn(p4), 0, 1
  outs asig * kgain, asig * kgain
endin

instr 2                 ; tells every client the gain when the note starts
  igain chnget "gain"
  kfirst init 1
  if kfirst == 1 then     ; (outvalue also reports once as the note starts)
    outvalue "gain", igain
    kfirst = 0
  endif
endin
"""


def check(condition: bool, text: str) -> None:
    if not condition:
        raise tamberlo.TamberloError(text)
    print("ok:", text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7000)
    parser.add_argument("--password-file", help="file holding the server's secret (-password-file)")
    options = parser.parse_args()

    with tamberlo.Client(options.host, options.port, timeout=15,
                         password=tamberlo.read_password(options.password_file)) as alice, \
            tamberlo.Client(options.host, options.port, timeout=15,
                         password=tamberlo.read_password(options.password_file)) as bob:
        sample_rate = alice.status().sample_rate
        duo = alice.new("duo")
        duo.orchestra_string("main", ORCHESTRA.format(sample_rate=sample_rate))
        duo.score_string("main", "f0 3600\n")
        check(duo.initialize(), "Alice compiled the instance")
        duo.channel("gain", 1.0)
        duo.perform()

        shared = bob.new("duo")               # attaches Bob to Alice's instance
        check(shared.is_initialized(), "Bob sees the compiled instance")

        track = shared.sequencer.add_track(tag="bob's track")
        reply = alice.wait_for("/sequencer/add_track",
                               match=lambda message: message[0] == "bob's track")
        check(reply[1] == track, f"Alice saw Bob's new track {track}")

        shared.sequencer.set_track_instrument(track, 1)
        for step, note in enumerate([60, 63, 67, 70]):
            tag = f"alice {step}"
            event_id = duo.sequencer.add_event(track, step * 0.5, 0.5, note, 0.4, tag=tag)
            seen = bob.wait_for("/sequencer/add_event", match=lambda message: message[0] == tag)
            check(seen[1] == event_id, f"Bob saw Alice's event {event_id} (note {note})")

        shared.channel("gain", 0.25)          # Bob turns it down...
        duo.event("i", 2, 0, 0.01)            # ...and Alice asks the orchestra for the gain
        for client, name in ((alice, "Alice"), (bob, "Bob")):
            gain = client.wait_for("/channel/gain")[0]
            check(abs(gain - 0.25) < 1e-6, f"{name} heard the gain {gain:g} from the orchestra")

        shared.register_time(0.5)             # only Bob subscribes
        duo.sequencer.set_tempo(140)
        duo.sequencer.play()
        notification = bob.wait_for("/notification/time", match=lambda message: message[1] >= 2)
        check(notification[1] >= 2, f"Bob followed the music to beat {notification[1]:.2f}")
        duo.sequencer.stop()
        alice.sync()
        check(not alice.take_all("/notification/time"), "Alice, not subscribed, got no time")

        duo.shutdown()                        # removes "duo" for both
        check(alice.wait_closed(3) and bob.wait_closed(3),
              "both were disconnected with their only instance")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (tamberlo.TamberloError, OSError) as error:
        print(f"two_clients: {error}", file=sys.stderr)
        sys.exit(1)
