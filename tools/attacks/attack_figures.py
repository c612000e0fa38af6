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

    tools/attacks/attack_figures.py path/to/tamberlo [--flood N] [--out table.md] [--only load|doors]

A second table tries the doors a hostile client knocks on beyond load, each
against a server of its own: a bundle before the password, another
process's /proc entries, live tables beyond their total, an over-long
address, a flood of malformed frames while nobody reads standard output
(--flood-seconds, 30 by default) and SIGTERM with engines in endless loops
(--stuck, 24 by default).

It needs nothing but Python's standard library and the repository's client.
"""
from __future__ import annotations

import argparse
import math
import os
import re
import signal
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


# --- The doors: what a hostile client may try beyond the load above, each
# against a server of its own (some need other flags) -----------------------

class Server:
    """The real server on a free loopback port in a folder of its own; its
    standard output goes to a file, or (stalled=True) to a pipe nobody reads."""

    def __init__(self, binary: str, flags: list[str], stalled: bool = False, env: dict | None = None):
        self.work = tempfile.mkdtemp(prefix="tamberlo-doors-")
        self.port = free_port()
        arguments = [os.path.abspath(binary), "-port", str(self.port), "-device", "clock", "-bind", "127.0.0.1",
                     "-period", str(PERIOD)] + flags
        if stalled:
            self.read_end, write_end = os.pipe()
            self.process = subprocess.Popen(arguments, cwd=self.work, stdout=write_end, stderr=subprocess.DEVNULL,
                                            env=env)
            os.close(write_end)
        else:
            self.read_end = None
            self.log = open(os.path.join(self.work, "server.log"), "w")
            self.process = subprocess.Popen(arguments, cwd=self.work, stdout=self.log, stderr=subprocess.STDOUT,
                                            env=env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def client(self, password: str | None = None) -> tamberlo.Client:
        return tamberlo.Client("127.0.0.1", self.port, password=password)

    def terminate(self) -> float:
        """SIGTERM; the seconds until the process ended."""
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return float("inf")
        return time.monotonic() - started


def refused_with(client: tamberlo.Client, timeout: float = 5.0) -> str:
    error = client.wait_for("/server/error", timeout=timeout)
    return f"refused, code {error.arguments[0]} \"{str(error.arguments[1]).strip()}\""


def door_bundle_before_auth(binary: str) -> str:
    work = tempfile.mkdtemp(prefix="tamberlo-secret-")
    with open(os.path.join(work, "secret"), "w") as secret:
        secret.write("correct horse\n")
    os.chmod(os.path.join(work, "secret"), 0o600)
    server = Server(binary, ["-password-file", os.path.join(work, "secret")])
    try:
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        raw.recv(4096)  # the greeting
        later = tamberlo.time_tag(time.time() + 3600)
        raw.sendall(tamberlo.frame(tamberlo.encode_bundle(later, [tamberlo.encode_message("/new", "sneaky")])))
        # Within a second: the authentication time-out (5 s) would close it too.
        raw.settimeout(1.0)
        try:
            answer = raw.recv(4096)
        except TimeoutError:
            return "NOT refused: kept (waiting for its time) until the authentication time-out"
        raw.settimeout(5)
        closed = raw.recv(4096) == b""
        return ("refused, code 9, connection closed" if b"the first message must be /auth" in answer and closed
                else f"NOT refused: {answer!r}")
    finally:
        server.terminate()


def door_proc_of_others(binary: str) -> str:
    neighbour = subprocess.Popen(["sleep", "60"], env={"NEIGHBOUR_SECRET": "hunter2"})
    server = Server(binary, ["-debug", "0"])
    try:
        client = server.client()
        instance = client.new("probe")
        instance.orchestra_string("main", SINE.replace("instr 1", f"""instr 2
 Senv, i1 readfi "/proc/{neighbour.pid}/environ"
 prints "env: %s\\n", Senv
endin
instr 3
 Smap, i2 readfi "/proc/{neighbour.pid}/maps"
 prints "map: %s\\n", Smap
endin
instr 1"""))
        instance.score_string("main", "i2 0 0.1\ni3 0 0.1\nf0 1\n")
        instance.initialize()
        instance.perform()
        time.sleep(1.5)
        said = " ".join(str(message.arguments) for message in client.take_all("/csound"))
        leaked = "hunter2" in said or "/usr/bin/sleep" in said or "/bin/sleep" in said
        return "read (LEAKED)" if leaked else "refused: failed to open file"
    finally:
        server.terminate()
        neighbour.kill()
        neighbour.wait()


def door_tables(binary: str) -> str:
    server = Server(binary, ["-debug", "0"])
    try:
        client = server.client()
        instance = client.new("tables")
        instance.orchestra_string("main", SINE)
        instance.score_string("main", "f0 3600\n")
        instance.initialize()
        instance.perform()
        statements = "\n".join(f"f {k} 0 16777216 10 1" for k in range(1, 25))
        client.send("/tables/event_string", statements)
        first = refused_with(client)
        outcomes = []
        for k in range(1, 25):
            client.send("/tables/event_string", f"f {k} 0 16777216 10 1")
        time.sleep(2)
        errors = client.take_all("/server/error")
        rss = 0
        with open(f"/proc/{server.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) // 1024
        outcomes.append(f"24 in one message: {first}; 24 messages of one: {len(errors)} refused; "
                        f"server {rss} MiB")
        return "; ".join(outcomes)
    finally:
        server.terminate()


def door_options(binary: str) -> str:
    """Each way an option that loads code or reads options could reach an
    engine: refused, named, or (an rc file) never read."""
    server = Server(binary, ["-debug", "0"])
    outcomes = []
    try:
        client = server.client()
        with open(os.path.join(server.work, ".csound6rc"), "w") as rc:
            rc.write("--ksmps=7\n")
        with open(os.path.join(server.work, "options.txt"), "w") as options:
            options.write("--ksmps=7\n")
        csd = ("<CsoundSynthesizer>\n<CsOptions>\n--opcode-dir=.\n</CsOptions>\n<CsInstruments>\n" + SINE +
               "</CsInstruments>\n<CsScore>\nf0 1\n</CsScore>\n</CsoundSynthesizer>\n")
        routes = [
            ("--opcode-dir=.", [("setup/add_argument", ("--opcode-dir=.",))], SINE),
            ("-@ options.txt", [("setup/add_argument", ("-@",)), ("setup/add_argument", ("options.txt",))], SINE),
            ("--env:", [("setup/add_argument", ("--env:INCDIR+=/etc",))], SINE),
            ("a .csd block", [], None),
            ("dssiinit", [], SINE + 'instr 9\n ihandle dssiinit "/tmp/planted.so", 0\nendin\n'),
        ]
        for index, (name, commands, orchestra) in enumerate(routes):
            instance = client.new(f"door{index}")
            if orchestra is None:
                with open(os.path.join(server.work, "door.csd"), "w") as file:
                    file.write(csd)
                instance.orchestra_file("main", "door.csd")
            else:
                instance.orchestra_string("main", orchestra)
                instance.score_string("main", "f0 1\n")
            for address, arguments in commands:
                client.send(f"/door{index}/{address}", *arguments)
            try:
                instance.initialize(timeout=60)
                outcomes.append(f"{name}: COMPILED")
            except tamberlo.ServerError as error:
                outcomes.append(f"{name}: refused (code {error.code})")
        instance = client.new("rc")
        instance.orchestra_string("main", SINE)
        instance.score_string("main", "f0 1\n")
        instance.initialize()
        ksmps = instance.ksmps()
        outcomes.append(f".csound6rc holding --ksmps=7: ksmps {ksmps}, the file "
                        f"{'never read' if ksmps == 32 else 'READ'}")
        return "; ".join(outcomes)
    finally:
        server.terminate()


def door_long_address(binary: str) -> str:
    server = Server(binary, ["-debug", "0"])
    try:
        client = server.client()
        client.send("/" + "s" * 1100)
        time.sleep(0.5)
        answers = client.take_all("/server/error")
        client.request("/status", reply="/status", timeout=5)
        return ("dropped with one line; the client is served on" if not answers
                else f"answered as another message: {answers[0].arguments}")
    finally:
        server.terminate()


def door_stalled_log(binary: str, seconds: float) -> str:
    """Standard output a pipe nobody reads, a flood of malformed frames."""
    server = Server(binary, ["-debug", "1"], stalled=True)
    try:
        probe = StatusProbe(server.port)
        probe.start()
        flooder = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        malformed = bytes([0, 0, 0, 8]) + b"/x\0\0ii\0\0"
        burst = malformed * 1000
        end = time.monotonic() + seconds
        stopped_reading = False
        while time.monotonic() < end and not stopped_reading:
            try:
                flooder.sendall(burst)
            except OSError:  # the send timed out: the server reads nothing more
                stopped_reading = True
        probe.running = False
        probe.join(timeout=35)
        trips = [trip * 1000 for _, trip, _ in probe.samples]
        try:
            overruns = str(probe.client.request("/status", reply="/status", timeout=5).arguments[4])
        except tamberlo.TamberloError:
            overruns = "? (no answer)"
        try:
            greeted = tamberlo.Client("127.0.0.1", server.port, timeout=5).greeting is not None
        except (tamberlo.TamberloError, OSError):
            greeted = False
        ended = server.terminate()
        return (f"{'the server stopped reading the flood; ' if stopped_reading else ''}"
                f"/status p50 {percentile(trips, 0.5):.2f} p99 {percentile(trips, 0.99):.2f} max "
                f"{max(trips) if trips else float('nan'):.2f} ms over {len(trips)} answers; newcomer greeted: "
                f"{greeted}; over-runs {overruns}; SIGTERM ended it in {ended:.2f} s")
    finally:
        if server.process.poll() is None:
            server.terminate()


def door_stuck_shutdown(binary: str, engines: int) -> str:
    server = Server(binary, ["-debug", "0"])
    try:
        client = server.client()
        loop = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\ninstr 1\nkc = 0\nspin:\nkc += 1\nkgoto spin\nendin\n"
        for k in range(engines):
            instance = client.new(f"stuck{k}")
            instance.orchestra_string("main", loop)
            instance.score_string("main", "i1 0.5 3600\n")
            instance.initialize()
            instance.perform()
        deadline = time.monotonic() + 60
        told = 0
        while told < engines and time.monotonic() < deadline:
            told += len(client.take_all("/server/error"))
            time.sleep(0.2)
        ended = server.terminate()
        return f"{told} of {engines} cut loose; SIGTERM ended the server in {ended:.2f} s"
    finally:
        if server.process.poll() is None:
            server.terminate()


def doors(binary: str, flood_seconds: float, stuck: int) -> str:
    rows = [
        ("options that load code or read options", door_options(binary)),
        ("a bundle stamped an hour ahead before /auth (-password-file)", door_bundle_before_auth(binary)),
        ("`readfi` of another process's /proc environ and maps", door_proc_of_others(binary)),
        ("24 live tables of 2^24 points (one message, then 24)", door_tables(binary)),
        ("an address of 1100 characters", door_long_address(binary)),
        (f"standard output never read, malformed frames for {flood_seconds:.0f} s (-debug 1)",
         door_stalled_log(binary, flood_seconds)),
        (f"SIGTERM with {stuck} engines in endless loops", door_stuck_shutdown(binary, stuck)),
    ]
    lines = ["| door | what happened |", "|---|---|"]
    lines += [f"| {name} | {outcome} |" for name, outcome in rows]
    return "\n".join(lines)


def main() -> int:
    global PERIOD
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--flood", type=int, default=100_000, help="events in the pipelined flood")
    parser.add_argument("--period", type=int, default=PERIOD, help="the server's period in frames")
    parser.add_argument("--out", help="also write the table here")
    parser.add_argument("--only", choices=["load", "doors"], help="one part only (default: both)")
    parser.add_argument("--flood-seconds", type=float, default=30.0, help="the malformed flood with stdout stalled")
    parser.add_argument("--stuck", type=int, default=24, help="engines in endless loops at SIGTERM")
    options = parser.parse_args()
    PERIOD = options.period
    if options.only == "doors":
        table_text = doors(options.binary, options.flood_seconds, options.stuck)
        print(table_text)
        if options.out:
            with open(options.out, "w") as out:
                out.write(table_text + "\n")
        return 0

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
    if options.only is None:
        table_text += "\n\n" + doors(options.binary, options.flood_seconds, options.stuck)
    print(table_text)
    if options.out:
        with open(options.out, "w") as out:
            out.write(table_text + "\n")
    print(f"(work directory {work})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
