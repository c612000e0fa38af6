#!/usr/bin/env python3
"""Writes the seed corpora of the decoder, framing and sequencer targets from
real messages of the protocol (the router target writes its own:
TAMBERLO_FUZZ_WRITE_SEEDS=DIR build/fuzz/router_fuzz). Run from anywhere:
    python3 tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def text(value):
    raw = value.encode() + b"\0"
    return raw + b"\0" * (-len(raw) % 4)


def blob(value):
    return struct.pack(">i", len(value)) + value + b"\0" * (-len(value) % 4)


def message(address, *arguments):
    tags = ","
    data = b""
    for argument in arguments:
        if isinstance(argument, int):
            tags += "i"
            data += struct.pack(">i", argument)
        elif isinstance(argument, float):
            tags += "f"
            data += struct.pack(">f", argument)
        elif isinstance(argument, bytes):
            tags += "b"
            data += blob(argument)
        else:
            tags += "s"
            data += text(argument)
    return text(address) + text(tags) + data


ORCHESTRA = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\ninstr 1\n  asig oscili p4, p5\n  outs asig, asig\nendin\n"

MESSAGES = [
    message("/new", "piano"),
    message("/piano/setup/orchestra_string", "main", ORCHESTRA),
    message("/piano/setup/score_string", "main", "f0 3600\n"),
    message("/piano/setup/initialize"),
    message("/piano/setup/is_initialized"),
    message("/piano/perform"),
    message("/piano/event", "i", 1.0, 0.0, 2.0, 0.5, 440.0),
    message("/piano/event_string", "i1 0 1 0.5 440"),
    message("/piano/midi_event", 0x90, 0x3C, 0x64),
    message("/piano/midi_stream", 0x90, 0x3C, 0x64, 0x80, 0x3C, 0),
    message("/piano/channel/amp", 0.25),
    message("/piano/register/time", 0.5),
    message("/piano/sequencer/add_track", "t1"),
    message("/piano/sequencer/add_event", "e1", 0, 0.0, 1.0, 0.5, 440.0),
    message("/piano/sequencer/update_event", "u1", 0, 0, 1.0, 1.0, 0.5, 220.0),
    message("/piano/sequencer/set_loop_points", 0.0, 4.0),
    message("/piano/sequencer/set_tempo", 120.0),
    message("/piano/sequencer/play"),
    message("/piano/ksmps"),
    message("/piano/table_size", 1),
    message("/status"),
    message("/x", b"\x01\x02\x03\x04\x05"),
    message("/x", 1, "t", 2.5, b""),
    message("/a/b/c/d/e"),
    message(""),
    message("/a", 7, "xy", 2.5),
]


def frames_of(messages):
    return b"".join(struct.pack(">i", len(m)) + m for m in messages)


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def decoder_seeds():
    for index, packet in enumerate(MESSAGES):
        write("osc_decode", "message-%02d" % index, packet)
    # Tags the decoder reports as unsupported, and a string without its zero.
    write("osc_decode", "unsupported-tags", text("/x") + text(",diTF") + struct.pack(">i", 3))
    write("osc_decode", "unterminated-string", text("/x") + text(",s") + b"abcd")


def framing_seeds():
    # Read sizes first (a count, then sizes), then the stream.
    write("framing", "one-read", bytes([0, 63]) + frames_of(MESSAGES[:3]))
    write("framing", "byte-by-byte", bytes([0, 0]) + frames_of(MESSAGES[3:7]))
    write("framing", "mixed-reads", bytes([3, 2, 17, 5, 40]) + frames_of(MESSAGES[7:12]))
    write("framing", "empty-frame", bytes([1, 3, 9]) + struct.pack(">i", 0) + frames_of(MESSAGES[:1]))
    write("framing", "negative-size", bytes([0, 7]) + frames_of(MESSAGES[:1]) + struct.pack(">i", -5) + b"junk")
    write("framing", "oversized", bytes([0, 63]) + struct.pack(">i", 2 * 1024 * 1024 + 1) + b"\0" * 64)


def sequencer_seeds():
    def real(value):
        return bytes([0, value & 0xFF])  # small: the byte / 4

    add_track = bytes([0])
    play = bytes([8])
    periods = bytes([15, 15])

    def add_event(track, start, duration, extra):
        seed = bytes([2, track + 1, extra])
        for value in [start, duration] + [1] * extra:
            seed += bytes([100]) + real(value)
        return seed

    loop = bytes([12, 1]) + bytes([6]) + real(0) + real(16)
    pattern = add_track + add_track + add_event(0, 0, 4, 2) + add_event(0, 4, 4, 2) + add_event(1, 2, 2, 0)
    write("sequencer", "pattern-loop", pattern + loop + play + periods + periods)
    write("sequencer", "edit-while-playing", pattern + play + periods + bytes([3, 1, 1, 0]) + real(8) + real(4) +
          bytes([4, 1, 1]) + periods + bytes([10]) + periods)
    write("sequencer", "solo-mute-tempo", pattern + bytes([13, 1, 0, 1, 13, 2, 1, 1, 11, 201]) +
          struct.pack("<f", 300.0) + play + periods)
    write("sequencer", "jump-and-remove", pattern + play + bytes([7]) + real(12) + periods + bytes([1, 1, 5, 2]) +
          periods)


def bundle(time_tag, *elements):
    return b"#bundle\0" + struct.pack(">Q", time_tag) + b"".join(struct.pack(">i", len(e)) + e for e in elements)


def bundle_seeds():
    write("osc_bundle", "immediate", bundle(1, MESSAGES[6], MESSAGES[8]))
    write("osc_bundle", "timed", bundle(0xE9B1C6A080000000, MESSAGES[6], MESSAGES[10], MESSAGES[11]))
    write("osc_bundle", "nested", bundle(1, MESSAGES[6], bundle(2, MESSAGES[7], bundle(3, MESSAGES[8]))))
    write("osc_bundle", "empty", bundle(1))
    write("osc_bundle", "cut", bundle(1, MESSAGES[6])[:-8])


if __name__ == "__main__":
    bundle_seeds()
    decoder_seeds()
    framing_seeds()
    sequencer_seeds()
