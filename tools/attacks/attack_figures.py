#!/usr/bin/env python3
"""Hostile inputs against a running server, with the figures that show what
they cost everyone else.

The real server binary runs with the clock device at a 512-frame period and
records what it writes. A steady instance plays a sine throughout; a second
client asks for "/status" every 20 ms on a connection of its own and times the
answers. Each attack comes from a third client; for each, the script reports
the status round trips during the attack (p50 / p99 / max), the device
over-runs and the instance periods missed that it caused. At the end the
recording is searched for any 512-frame period without the steady tone, and
the server's own figures of its lock waits (printed when the device closes)
are shown.

    tools/attacks/attack_figures.py path/to/tamberlo [--flood N] [--out table.md]

It needs nothing but Python's standard library and the repository's client.
"""
from __future__ import annotations

import argparse
import math
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "clients", "python"))
import tamberlo  # noqa: E402

PERIOD = 512
RATE = 44100

SINE = """
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1
instr 1
  asig oscili p4, p5
  outs asig, asig
endin
"""

TROUBLE = SINE + """
instr 2
  kcount = 0
loop:
  kcount += 1
  kgoto loop
endin
instr 3
  ibig = 1e308
  anan init ibig * ibig
  outs anan, anan
endin
"""


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class StatusProbe(threading.Thread):
    """Asks for "/status" every 20 ms and keeps (time, round trip, reply)."""

    def __init__(self, port: int) -> None:
        super().__init__(daemon=True)
        self.client = tamberlo.Client("127.0.0.1", port)
        self.samples: list[tuple[float, float, tamberlo.Message]] = []
        self.running = True

    def run(self) -> None:
        while self.running:
            started = time.monotonic()
            try:
                reply = self.client.request("/status", reply="/status", timeout=30)
            except tamberlo.TamberloError:
                continue
            self.samples.append((started, time.monotonic() - started, reply))
            time.sleep(0.02)

    def between(self, start: float, end: float) -> list[tuple[float, float, tamberlo.Message]]:
        return [sample for sample in self.samples if start <= sample[0] <= end]

    def latest(self) -> tamberlo.Message:
        return self.client.request("/status", reply="/status", timeout=30)


def percentile(values: list[float], fraction: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(math.ceil(fraction * len(ordered))) - 1)]


def attack_client(port: int, name: str, orchestra: str, score: str = "f0 3600\n") -> tamberlo.Client:
    client = tamberlo.Client("127.0.0.1", port)
    instance = client.new(name)
    instance.orchestra_string("main", orchestra)
    instance.score_string("main", score)
    return client


def setup_and_initialize(client: tamberlo.Client, name: str, commands: list[tuple[str, tuple]]) -> str:
    for address, arguments in commands:
        client.send(f"/{name}/{address}", *arguments)
    try:
        client.instance(name).initialize(timeout=200)
        return "compiled"
    except tamberlo.ServerError as error:
        return f"refused (code {error.code}): {error.detail.strip().splitlines()[-1] if error.detail else ''}"


def flood(port: int, clients: int, commands: int) -> str:
    """`commands` events in all, pipelined from `clients` connections at once."""
    event = tamberlo.frame(tamberlo.encode_message("/flood/event", "i", 1.0, 0.0, 0.0, 0.0, 440.0))
    per_client = commands // clients
    connections = []
    for _ in range(clients):
        connection = tamberlo.Client("127.0.0.1", port)
        connections.append(connection)

    def pour(connection: tamberlo.Client) -> None:
        burst = event * 500
        for _ in range(per_client // 500):
            connection._socket.sendall(burst)  # the raw stream, as fast as it goes

    threads = [threading.Thread(target=pour, args=(connection,)) for connection in connections]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    refused = 0
    for connection in connections:
        while True:
            try:
                connection.request("/status", reply="/status", timeout=120)
                break
            except tamberlo.ServerError:
                refused += 1
    seconds = time.monotonic() - started
    for connection in connections:
        refused += sum(1 for message in connection.take_all("/server/error"))
        connection.close()
    return f"{per_client * clients} events in {seconds:.1f} s, {refused} refused as busy"


def silent_periods(path: str) -> tuple[int, int]:
    with wave.open(path, "rb") as recording:
        frames = recording.readframes(recording.getnframes())
        channels = recording.getnchannels()
    samples = struct.unpack(f"<{len(frames) // 2}h", frames)
    left = samples[::channels]
    start = next((i for i, value in enumerate(left) if abs(value) > 3000), None)
    if start is None:
        return (0, 0)
    silent = 0
    periods = 0
    for at in range(start + PERIOD, len(left) - PERIOD, PERIOD):
        block = left[at:at + PERIOD]
        rms = math.sqrt(sum(value * value for value in block) / PERIOD) / 32768.0
        periods += 1
        if rms < 0.1:
            silent += 1
    return (silent, periods)


def main() -> int:
    global PERIOD
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--flood", type=int, default=100_000, help="events in the pipelined flood")
    parser.add_argument("--period", type=int, default=PERIOD, help="the server's period in frames")
    parser.add_argument("--out", help="also write the table here")
    options = parser.parse_args()
    PERIOD = options.period

    work = tempfile.mkdtemp(prefix="tamberlo-attacks-")
    os.mkfifo(os.path.join(work, "pipe.sco"))
    port = free_port()
    log_path = os.path.join(work, "server.log")
    with open(log_path, "w") as log:
        server = subprocess.Popen([os.path.abspath(options.binary), "-port", str(port), "-device", "clock",
                                   "-period", str(PERIOD), "-debug", "0", "-record", "recording.wav"],
                                  cwd=work, stdout=log, stderr=subprocess.STDOUT)
    time.sleep(0.5)
    steady = tamberlo.Client("127.0.0.1", port)
    piano = steady.new("steady")
    piano.orchestra_string("main", SINE)
    piano.score_string("main", "f0 3600\n")
    piano.initialize()
    piano.perform()
    steady.send("/steady/event", "i", 1.0, 0.0, 3600.0, 0.3, 440.0)
    probe = StatusProbe(port)
    probe.start()
    time.sleep(1.0)

    big = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n" + "".join(
        f"instr {k}\na1 oscili p4,p5+{k}\nouts a1,a1\nendin\n" for k in range(1, 33001))
    rows: list[tuple[str, str]] = []
    windows: list[tuple[str, float, float]] = []

    def attack(name: str, action) -> None:
        started = time.monotonic()
        outcome = action()
        time.sleep(0.5)
        windows.append((name, started, time.monotonic()))
        rows.append((name, outcome))

    def compile_attack(name: str, orchestra: str, score: str, extra: list[tuple[str, tuple]]) -> str:
        client = attack_client(port, name, orchestra, score)
        outcome = setup_and_initialize(client, name, extra)
        client.send(f"/{name}/shutdown")
        client.close()
        return outcome

    attack("score `#define X #b#` / `$X` (crashes Csound's reader)",
           lambda: compile_attack("macro", SINE, "#define X #b#\n$X\ni1 0 1\n", []))
    attack("score_file /dev/zero", lambda: compile_attack("zero", SINE, "f0 1\n",
                                                          [("setup/score_file", ("main", "/dev/zero"))]))
    attack("score_file a FIFO", lambda: compile_attack("fifo", SINE, "f0 1\n",
                                                       [("setup/score_file", ("main", "pipe.sco"))]))
    attack("orchestra_file /dev/urandom", lambda: compile_attack("urandom", SINE, "f0 1\n",
                                                                 [("setup/orchestra_file", ("main", "/dev/urandom"))]))
    attack("header nchnls = 1100", lambda: compile_attack(
        "wide", "sr = 44100\nksmps = 32\nnchnls = 1100\n0dbfs = 1\ninstr 1\nendin\n", "f0 10\n", []))
    attack("orchestra of 33,000 instruments (1.5 MB, legitimate)",
           lambda: compile_attack("big", big, "f0 3600\n", []))

    trouble = attack_client(port, "trouble", TROUBLE)
    trouble.instance("trouble").initialize()
    trouble.send("/trouble/perform")

    def table() -> str:
        trouble.send("/trouble/event_string", "f 1 0 16777216 10 1")
        time.sleep(3)
        return "the table's instance misses periods, then plays on"

    def nan() -> str:
        trouble.send("/trouble/event", "i", 3.0, 0.0, 2.0)
        time.sleep(2.5)
        return "its periods not heard, one line a second"

    def endless() -> str:
        trouble.send("/trouble/event", "i", 2.0, 0.0, 1.0)
        error = trouble.wait_for("/server/error", timeout=15)
        trouble.send("/trouble/shutdown")
        time.sleep(0.5)
        status = probe.latest()
        return f"told {error.arguments[0]} \"{error.arguments[1].strip()}\"; removed, not reclaimed: {status.arguments[11]}"

    attack("event_string `f 1 0 16777216 10 1` (2^24-point GEN10)", table)
    attack("instrument producing infinity", nan)
    attack("instrument with an endless k-rate loop", endless)

    trouble.close()
    flood_client = attack_client(port, "flood", SINE)
    flood_client.instance("flood").initialize()
    flood_client.send("/flood/perform")
    flood_client.close()
    # Eight clients at most: the steady one and the probe leave six.
    attack(f"pipelined flood of {options.flood:,} events from 6 clients", lambda: flood(port, 6, options.flood))

    probe.running = False
    probe.join(timeout=35)
    final = probe.latest()
    steady.send("/shutdown")
    server.wait(timeout=30)
    with open(log_path) as log:
        output = log.read()
    silent, periods = silent_periods(os.path.join(work, "recording.wav"))

    lines = ["| attack | what happened | /status round trip p50 / p99 / max (ms) | over-runs | periods missed |",
             "|---|---|---|---|---|"]
    for (name, outcome), (_, start, end) in zip(rows, windows):
        samples = probe.between(start, end)
        trips = [trip * 1000 for _, trip, _ in samples]
        replies = [reply for _, _, reply in samples]
        xruns = replies[-1].arguments[4] - replies[0].arguments[4] if len(replies) > 1 else 0
        missed = replies[-1].arguments[9] - replies[0].arguments[9] if len(replies) > 1 else 0
        lines.append(f"| {name} | {outcome} | {percentile(trips, 0.5):.2f} / {percentile(trips, 0.99):.2f} / "
                     f"{max(trips) if trips else float('nan'):.2f} | {xruns} | {missed} |")
    lines.append("")
    lines.append(f"Steady instance: {silent} of {periods} recorded periods without its tone; device over-runs in "
                 f"all: {final.arguments[4]}; instance periods missed in all: {final.arguments[9]}.")
    waits = re.findall(r"Lock waits over .*", output)
    if waits:
        lines.append(f"Server: {waits[-1]}")
    table_text = "\n".join(lines)
    print(table_text)
    if options.out:
        with open(options.out, "w") as out:
            out.write(table_text + "\n")
    print(f"(work directory {work})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
