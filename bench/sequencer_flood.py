#!/usr/bin/env python3
"""A client flooding one instance's sequencer through the server, end to end.

Starts the server (built with optimisation) on the clock device, compiles a
silent instrument, plays the sequencer, then sends N add_event messages (one
track, starts spread at random over 4096 beats) as fast as the connection
takes them while a thread reads the replies. Prints the rate at which the
server answered them and what the audio went through meanwhile: periods,
instance periods missed, device overruns recovered and sequencer periods held
over, from "/status" before and after, and the server's resident memory.

    bench/sequencer_flood.py build/release/tamberlo [events, default 1000000] [one-beat|spread] [server flags]

With "one-beat" every event starts at beat 0.5 instead, so that all of them
fall due in one period, and the run waits until they have played.

Loopback only; the server it started is ended by its process id.
"""
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "clients", "python"))
import tamberlo  # noqa: E402


def pad(data: bytes) -> bytes:
    return data + b"\0" * (4 - len(data) % 4)


def add_event_frame(tag: bytes, track: int, start: float) -> bytes:
    body = pad(b"/flood/sequencer/add_event") + pad(b",siffff") + pad(tag)
    body += struct.pack(">iffff", track, start, 0.1, 60.0, 0.5)
    return struct.pack(">I", len(body)) + body


def resident_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main() -> None:
    binary = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    one_beat = len(sys.argv) > 3 and sys.argv[3] == "one-beat"
    port = 7600 + os.getpid() % 300
    workdir = tempfile.mkdtemp(prefix="flood-")
    server = subprocess.Popen([binary, "-port", str(port), "-bind", "127.0.0.1", "-device", "clock",
                               "-debug", "0", "-msgs", "0", "-event-limit", str(count)] + sys.argv[4:],
                              cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        client = tamberlo.Client("127.0.0.1", port)
        piano = client.new("flood")
        piano.orchestra_string("main", "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n"
                                       "instr 1\n aout = 0\n outs aout, aout\nendin\n")
        piano.score_string("main", "f0 36000\n")
        piano.initialize()
        track = piano.sequencer.add_track()
        piano.sequencer.set_track_instrument(track, 1)
        piano.perform()
        piano.sequencer.play()
        before = client.status()
        # The flood's replies go to the raw connection alone.
        client.close()

        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        replies = [0]

        def drain() -> None:
            # Counts the add_event replies by their address in the stream.
            needle = b"/sequencer/add_event"
            carry = b""
            while replies[0] < count:
                chunk = raw.recv(1 << 20)
                if not chunk:
                    return
                data = carry + chunk
                replies[0] += data.count(needle)
                carry = data[-len(needle):]
        reader = threading.Thread(target=drain, daemon=True)
        new = pad(b"/new") + pad(b",s") + pad(b"flood")
        raw.sendall(struct.pack(">I", len(new)) + new)
        reader.start()
        rng = random.Random(7)
        started = time.monotonic()
        batch = []
        for k in range(count):
            start = 0.5 if one_beat else rng.randrange(16384) / 4.0
            batch.append(add_event_frame(b"e", track, start))
            if len(batch) == 2000:
                raw.sendall(b"".join(batch))
                batch.clear()
        raw.sendall(b"".join(batch))
        reader.join(timeout=600)
        elapsed = time.monotonic() - started
        client = tamberlo.Client("127.0.0.1", port)
        piano = client.instance("flood")
        if one_beat:
            # Beat 0.5 comes round with the loop (0 to 4, one beat a second).
            piano.sequencer.set_loop_enabled(True)
            time.sleep(5.0 + 0.05 * count / 512)
        after = client.status()
        rss = resident_kib(server.pid)
        print(f"add_event: {replies[0]} of {count} answered in {elapsed:.1f} s, {replies[0] / elapsed:,.0f} per s")
        print(f"periods {after.periods - before.periods}, instance periods missed "
              f"{after.periods_missed - before.periods_missed}, device overruns recovered "
              f"{after.xruns - before.xruns}, periods held over {after.periods_held_over - before.periods_held_over}, "
              f"load average {after.load_average:.1f} % peak {after.load_peak:.1f} %")
        print(f"server resident memory {rss / 1024:.0f} MiB with the events")
        piano.sequencer.clear_track(track, wait=False)
        client.sync()
        time.sleep(0.5)
        client.sync()
        print(f"server resident memory {resident_kib(server.pid) / 1024:.0f} MiB after clear_track")
        raw.close()
        client.close()
    finally:
        server.terminate()
        server.wait(timeout=20)


if __name__ == "__main__":
    main()
