"""Tests of the Python client: the codec byte for byte, against liblo's own
tools where they are installed, and the client's reader against a scripted
peer on loopback. Run: python3 clients/python/test_tamberlo.py"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tamberlo  # noqa: E402
from tamberlo import Blob, Float32, Int32, Message, String  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class EncodingTest(unittest.TestCase):
    def test_ksmps_reply_in_stream_form(self):
        stream = tamberlo.frame(tamberlo.encode_message("/ksmps", 10))
        self.assertEqual(stream, h("00000010 2F6B736D 70730000 2C690000 0000000A"))

    def test_each_type_tag_by_python_type(self):
        packet = tamberlo.encode_message("/a", 1, 0.5, "hi", b"\x01\x02\x03\x04\x05")
        self.assertEqual(packet, h("2F610000 2C696673 62000000"
                                   "00000001 3F000000 68690000"
                                   "00000005 01020304 05000000"))

    def test_wrappers_force_the_type(self):
        self.assertEqual(tamberlo.encode_message("/a", Float32(1), Int32(2.9), Int32(-2.9),
                                                 String(7), Blob(b"")),
                         h("2F610000 2C666969 73620000"
                           "3F800000 00000002 FFFFFFFE 37000000 00000000"))

    def test_bool_is_an_int(self):
        self.assertEqual(tamberlo.encode_message("/b", True)[-4:], h("00000001"))

    def test_text_padding_always_leaves_a_zero(self):
        for text, size in (("", 4), ("abc", 4), ("abcd", 8), ("abcdefg", 8), ("abcdefgh", 12)):
            with self.subTest(text=text):
                packet = tamberlo.encode_message("/s", text)
                self.assertEqual(len(packet) - 8, size)
                self.assertEqual(packet[8 + len(text):], b"\0" * (size - len(text)))

    def test_blob_padding(self):
        for count, size in ((0, 4), (1, 8), (4, 8), (5, 12)):
            with self.subTest(count=count):
                packet = tamberlo.encode_message("/b", b"\xff" * count)
                self.assertEqual(len(packet) - 8, size)
                self.assertEqual(struct.unpack(">i", packet[8:12])[0], count)

    def test_no_arguments(self):
        self.assertEqual(tamberlo.encode_message("/new"), h("2F6E6577 00000000 2C000000"))

    def test_utf8_text(self):
        packet = tamberlo.encode_message("/s", "é")
        self.assertEqual(packet[8:], h("C3A90000"))

    def test_refused_values(self):
        for value, error in ((2 ** 31, ValueError), (-(2 ** 31) - 1, ValueError),
                             (1e39, ValueError), ("a\0b", ValueError), (object(), TypeError),
                             ([1], TypeError)):
            with self.subTest(value=value):
                with self.assertRaises(error):
                    tamberlo.encode_message("/x", value)
        with self.assertRaises(ValueError):
            tamberlo.encode_message("/bad\0address")

    def test_int32_limits_fit(self):
        packet = tamberlo.encode_message("/x", 2 ** 31 - 1, -(2 ** 31))
        self.assertEqual(packet[-8:], h("7FFFFFFF 80000000"))


class DecodingTest(unittest.TestCase):
    def test_round_trip(self):
        arguments = (7, -1, 0.25, "two words", b"\x00\x01\x02", "", b"")
        message = tamberlo.decode_message(tamberlo.encode_message("/p/q", *arguments))
        self.assertEqual(message, Message("/p/q", "iifsbsb", arguments))
        self.assertEqual(message[2], 0.25)
        self.assertEqual(len(message), 7)

    def test_liblo_extension_tags(self):
        packet = (h("2F780000 2C685464 634E4900")
                  + struct.pack(">q", -5) + struct.pack(">d", 2.5) + h("00000041"))
        message = tamberlo.decode_message(packet)
        self.assertEqual(message.arguments, (-5, True, 2.5, "A", None, float("inf")))

    def test_every_truncation_is_refused_or_shorter(self):
        packet = tamberlo.encode_message("/truncate", 1, 2.0, "text", b"blob")
        whole = tamberlo.decode_message(packet)
        for cut in range(len(packet)):
            with self.subTest(cut=cut):
                try:
                    message = tamberlo.decode_message(packet[:cut])
                except tamberlo.DecodeError:
                    continue
                self.assertNotEqual(message, whole)
                self.assertEqual(cut % 4, 0)

    def test_malformed_packets(self):
        cases = {
            "no terminator": b"/abc",
            "tags without comma": h("2F610000 69000000 00000001"),
            "unknown tag": h("2F610000 2C7A0000 00000001"),
            "negative blob": h("2F610000 2C620000 FFFFFFFF"),
            "blob past end": h("2F610000 2C620000 00000010 01020304"),
            "bundle": b"#bundle\0" + bytes(8),
        }
        for name, packet in cases.items():
            with self.subTest(name):
                with self.assertRaises(tamberlo.DecodeError):
                    tamberlo.decode_message(packet)

    def test_address_alone_has_no_arguments(self):
        self.assertEqual(tamberlo.decode_message(h("2F610000")), Message("/a"))


class BundleTest(unittest.TestCase):
    def test_time_tags(self):
        self.assertEqual(tamberlo.time_tag(1.5), (2_208_988_801 << 32) | 0x80000000)
        now = time.time()
        self.assertAlmostEqual(tamberlo.unix_time(tamberlo.time_tag(now)), now, places=6)

    def test_bundle_layout_and_nesting(self):
        inner = tamberlo.encode_bundle(7, [tamberlo.encode_message("/b", 2)])
        packet = tamberlo.encode_bundle(0x0102030405060708, [tamberlo.encode_message("/a", 1), inner])
        self.assertEqual(packet[:20], b"#bundle\0" + h("01020304 05060708") + h("0000000C"))
        tag, messages = tamberlo.decode_bundle(packet)
        self.assertEqual(tag, 0x0102030405060708)
        self.assertEqual([(m.address, m.arguments) for m in messages], [("/a", (1,)), ("/b", (2,))])
        with self.assertRaises(tamberlo.DecodeError):
            tamberlo.decode_bundle(packet[:-4])


class FrameDecoderTest(unittest.TestCase):
    def test_one_byte_at_a_time(self):
        stream = (tamberlo.frame(tamberlo.encode_message("/one", 1))
                  + tamberlo.frame(tamberlo.encode_message("/two", "x")))
        decoder = tamberlo.FrameDecoder()
        packets = []
        for byte in stream:
            packets += decoder.feed(bytes([byte]))
        self.assertEqual([tamberlo.decode_message(p).address for p in packets], ["/one", "/two"])

    def test_several_frames_in_one_read(self):
        stream = b"".join(tamberlo.frame(tamberlo.encode_message(f"/{n}")) for n in range(5))
        packets = tamberlo.FrameDecoder().feed(stream)
        self.assertEqual([tamberlo.decode_message(p).address for p in packets],
                         ["/0", "/1", "/2", "/3", "/4"])

    def test_oversized_frame_is_skipped(self):
        decoder = tamberlo.FrameDecoder(max_size=16)
        big = struct.pack(">I", 100) + bytes(100)
        after = tamberlo.frame(tamberlo.encode_message("/after"))
        packets = decoder.feed(big[:50]) + decoder.feed(big[50:] + after)
        self.assertEqual([tamberlo.decode_message(p).address for p in packets], ["/after"])
        self.assertEqual(decoder.skipped_frames, 1)

    def test_empty_frame_and_negative_size(self):
        decoder = tamberlo.FrameDecoder()
        self.assertEqual(decoder.feed(bytes(4)), [b""])
        with self.assertRaises(tamberlo.DecodeError):
            decoder.feed(h("80000000"))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipUnless(shutil.which("oscdump") and shutil.which("oscsend"), "liblo-tools missing")
class LibloInteropTest(unittest.TestCase):
    """liblo reads what we write and we read what liblo writes, over TCP."""

    def test_oscdump_reads_our_frames(self):
        port = free_port()
        dump = subprocess.Popen(["oscdump", "-L", f"osc.tcp://:{port}"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 5
            while True:
                try:
                    sock = socket.create_connection(("127.0.0.1", port))
                    break
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline, "oscdump did not listen")
                    time.sleep(0.05)
            with sock:
                sock.sendall(tamberlo.frame(tamberlo.encode_message(
                    "/piano/event", "i", 1.0, Float32(0), 2.5, -7, b"\x01\x02\x03")))
                sock.sendall(tamberlo.frame(tamberlo.encode_message("/done")))
                lines = []
                while len(lines) < 2:
                    line = dump.stdout.readline()
                    self.assertTrue(line, "oscdump ended early")
                    lines.append(line.split(" ", 1)[1].rstrip("\n"))
        finally:
            dump.kill()
            dump.wait()
            dump.stdout.close()
        self.assertEqual(lines[0], '/piano/event sfffib "i" 1.000000 0.000000 2.500000 -7 '
                                   '[3b 0x1 0x2 0x3]')
        self.assertEqual(lines[1].rstrip(), "/done")

    def test_we_read_oscsend(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(5)
            port = listener.getsockname()[1]
            sender = subprocess.Popen(["oscsend", f"osc.tcp://127.0.0.1:{port}", "/from/liblo",
                                       "ifsTF", "-7", "0.25", "two words"])
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(5)
                decoder = tamberlo.FrameDecoder()
                packets = []
                while True:
                    data = connection.recv(4096)
                    if not data:
                        break
                    packets += decoder.feed(data)
            self.assertEqual(sender.wait(5), 0)
        self.assertEqual([tamberlo.decode_message(p) for p in packets],
                         [Message("/from/liblo", "ifsTF", (-7, 0.25, "two words", True, False))])


class ScriptedPeer:
    """A one-connection loopback server whose replies the test scripts."""

    def __init__(self, greeting_flag=1):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.handler = lambda message: []
        self.connection = None
        self.greeting_flag = greeting_flag
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def send(self, address, *arguments):
        self.connection.sendall(tamberlo.frame(tamberlo.encode_message(address, *arguments)))

    def serve(self):
        self.connection, _ = self.listener.accept()
        text = "You are connected\n" if self.greeting_flag else "Sorry, no more clients\n"
        self.send("/connection", self.greeting_flag, 1, 25, text)
        decoder = tamberlo.FrameDecoder()
        while True:
            try:
                data = self.connection.recv(4096)
            except OSError:
                return
            if not data:
                return
            for packet in decoder.feed(data):
                if packet.startswith(b"#bundle"):
                    self.received.append(tamberlo.decode_bundle(packet))
                    continue
                message = tamberlo.decode_message(packet)
                self.received.append(message)
                for reply in self.handler(message):
                    self.send(*reply)

    def close(self):
        if self.connection:
            self.connection.close()
        self.listener.close()


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.peer = ScriptedPeer()
        self.client = tamberlo.Client("127.0.0.1", self.peer.port, timeout=2)

    def tearDown(self):
        self.client.close()
        self.peer.close()

    def test_greeting_is_kept(self):
        self.assertEqual(self.client.greeting.arguments[:3], (1, 1, 25))

    def test_wait_for_leaves_other_messages(self):
        self.peer.handler = lambda m: [("/csound", "text\n"), ("/ksmps", 32)]
        self.client.send("/piano/ksmps")
        self.assertEqual(self.client.wait_for("/ksmps").arguments, (32,))
        self.assertEqual(self.client.receive().address, "/csound")

    def test_wait_for_times_out(self):
        with self.assertRaises(tamberlo.Timeout):
            self.client.wait_for("/never", timeout=0.1)

    def test_callbacks_and_queues_see_every_message(self):
        seen = []
        remove = self.client.on("/notification/time", seen.append)
        everything = self.client.subscribe()
        self.peer.handler = lambda m: [("/notification/time", 1.0, 1.0), ("/other",)]
        self.client.send("/go")
        self.client.wait_for("/other")
        self.assertEqual([m.address for m in seen], ["/notification/time"])
        self.assertEqual(everything.get(timeout=1).address, "/notification/time")
        self.assertEqual(everything.get(timeout=1).address, "/other")
        remove()
        self.client.send("/go")
        self.client.wait_for("/other")
        self.assertEqual(len(seen), 1)

    def test_request_raises_the_error_reply(self):
        self.peer.handler = lambda m: [("/server/error", 0, "set_tempo: Invalid argument type\n")]
        with self.assertRaises(tamberlo.ServerError) as raised:
            self.client.request("/piano/sequencer/tempo", reply="/sequencer/tempo")
        self.assertEqual(raised.exception.code, 0)
        self.assertEqual(raised.exception.text, "set_tempo: Invalid argument type\n")

    def test_instances_come_back_as_states(self):
        replies = {"/instances": [("/instances", 2, "piano", 1, 1, 0, 2), ("/instances", 2, "drums", 0, 0, 1, 0)]}
        self.peer.handler = lambda m: replies.get(m.address, [])
        self.assertEqual(self.client.instances(), [tamberlo.InstanceState("piano", True, True, False, 2),
                                                   tamberlo.InstanceState("drums", False, False, True, 0)])
        replies["/instances"] = [("/instances", 0)]
        self.assertEqual(self.client.instances(), [])

    def test_a_failed_compile_carries_its_reason(self):
        self.peer.handler = lambda m: [("/server/error", 4, "/initialize - failed to compile\n",
                                        "error: syntax error, unexpected NEWLINE\n")]
        with self.assertRaises(tamberlo.ServerError) as raised:
            self.client.request("/piano/setup/initialize", reply="/setup/is_initialized")
        self.assertEqual(raised.exception.code, 4)
        self.assertEqual(raised.exception.detail, "error: syntax error, unexpected NEWLINE\n")
        self.assertIn("syntax error", str(raised.exception))

    def test_request_ignores_errors_from_before(self):
        errors = self.client.subscribe("/server/error")
        self.peer.send("/server/error", 3, "invalid instance name\n")
        errors.get(timeout=2)  # now in the inbox as well
        self.peer.handler = lambda m: [("/ksmps", 10)]
        self.assertEqual(self.client.instance("piano").ksmps(), 10)

    def test_sequencer_helpers_match_their_tag(self):
        def handler(message):
            if message.address.endswith("/add_track"):
                return [("/sequencer/add_track", "someone else", 0),
                        ("/sequencer/add_track", message.arguments[0], 1)]
            if message.address.endswith("/add_event"):
                return [("/sequencer/add_event", message.arguments[0], -1,
                         "Error could not find track")]
            return []
        self.peer.handler = handler
        sequencer = self.client.instance("piano").sequencer
        self.assertEqual(sequencer.add_track(), 1)
        with self.assertRaisesRegex(tamberlo.TamberloError, "could not find track"):
            sequencer.add_event(9, 0, 1, 60)
        sent = self.peer.received[-1]
        self.assertEqual(sent.address, "/piano/sequencer/add_event")
        self.assertEqual(sent.types, "sifff")
        self.assertEqual(sent.arguments[1:], (9, 0.0, 1.0, 60.0))

    def test_helpers_send_the_documented_types(self):
        piano = self.client.instance("piano")
        piano.event("i", 1, 0, 2)
        piano.midi_event(144, 60, 100)
        piano.channel("amp", 1)
        piano.register_time(1)
        piano.sequencer.solo(0)
        piano.sequencer.set_timing_mode(1)
        self.client.set_sample_rate(48000)
        self.peer.handler = lambda m: ([("/status", 1, 1, 1, 10, 0, 1.5, 2.5, 44100, 2000)]
                                       if m.address == "/status" else [])
        status = self.client.status()
        self.assertEqual(status.sample_rate, 44100)
        self.assertEqual(status.load_peak, 2.5)
        sent = [(m.address, m.types) for m in self.peer.received]
        self.assertEqual(sent, [("/piano/event", "sfff"), ("/piano/midi_event", "iii"),
                                ("/piano/channel/amp", "f"), ("/piano/register/time", "f"),
                                ("/piano/sequencer/solo", "ii"),
                                ("/piano/sequencer/set_timing_mode", "i"),
                                ("/set_sample_rate", "i"), ("/status", "")])

    def test_refused_new_leaves_no_stale_error(self):
        def handler(message):
            if message.address == "/new":
                return [("/server/error", 0, "name of instance is too long (32 char max)\n")]
            if message.address.endswith("/is_initialized"):
                return [("/server/error", 3, "invalid instance name\n")]
            if message.address == "/sync":
                return [("/synced", message.arguments[0])]
            return []
        self.peer.handler = handler
        with self.assertRaisesRegex(tamberlo.ServerError, "too long") as raised:
            self.client.new("x" * 33)
        self.assertEqual(raised.exception.command, "/new")
        self.client.sync()  # both errors were taken by new()

    def test_failed_initialize_raises_and_takes_the_reply(self):
        def handler(message):
            if message.address.endswith("/initialize"):
                return [("/server/error", 4, "/initialize - failed to compile\n")]
            if message.address.endswith("/is_initialized"):
                return [("/setup/is_initialized", 0)]
            return []
        self.peer.handler = handler
        with self.assertRaises(tamberlo.ServerError) as raised:
            self.client.instance("piano").initialize()
        self.assertEqual(raised.exception.code, 4)
        with self.assertRaises(tamberlo.Timeout):
            self.client.wait_for("/setup/is_initialized", timeout=0.2)

    def test_sync_raises_an_error_that_arrived_before(self):
        self.peer.handler = lambda m: ([("/server/error", 0, "Line Event: Invalid number of "
                                         "arguments\n")] if m.address == "/piano/event" else
                                       [("/synced", m.arguments[0])])
        self.client.send("/piano/event", "i", 1.0)
        with self.assertRaisesRegex(tamberlo.ServerError, "^server error 0: Line Event") as raised:
            self.client.sync()
        self.assertEqual(raised.exception.command, "")

    def test_sync_waits_for_its_own_answer(self):
        # An answer to an earlier "/sync" does not end a later one.
        self.peer.handler = lambda m: [("/synced", 999), ("/synced", m.arguments[0])]
        self.client.sync()
        self.client.sync()
        self.assertEqual([m.address for m in self.peer.received], ["/sync", "/sync"])
        self.assertNotEqual(self.peer.received[0].arguments, self.peer.received[1].arguments)

    def test_bundle_is_stamped_by_the_server_clock(self):
        answered = []

        def handler(message):
            if message.address != "/clock":
                return []
            answered.append(time.time())  # the period being performed started now
            return [("/clock", tamberlo.TimeTag(tamberlo.time_tag(answered[-1])), tamberlo.Int64(44100),
                     tamberlo.Float64(44100.0), 256, 512)]
        self.peer.handler = handler
        piano = self.client.instance("piano")
        with self.client.bundle(frame=88200 + 441):
            piano.event("i", 1, 0, 0.1)
            piano.channel("amp", 0.5)
        with self.client.bundle():
            piano.perform()
        deadline = time.monotonic() + 2
        while len(self.peer.received) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        clock, timed, immediate = self.peer.received
        self.assertEqual(clock.address, "/clock")
        tag, messages = timed
        self.assertAlmostEqual(tamberlo.unix_time(tag), answered[0] + 1.01, places=6)
        self.assertEqual([(m.address, m.types) for m in messages],
                         [("/piano/event", "sfff"), ("/piano/channel/amp", "f")])
        self.assertEqual(immediate[0], tamberlo.IMMEDIATELY)
        self.assertEqual([m.address for m in immediate[1]], ["/piano/perform"])
        reading = self.client.clock()
        self.assertEqual((reading.frame, reading.period, reading.latency), (44100, 256, 512))
        self.assertEqual(reading.offset, 0.0)
        self.assertEqual(reading.frame_at(reading.time_of_frame(123456)), 123456)

    def test_peer_closing_ends_waits(self):
        self.peer.handler = lambda m: self.peer.connection.shutdown(socket.SHUT_RDWR) or []
        self.client.send("/bye")
        self.assertTrue(self.client.wait_closed(2))
        with self.assertRaisesRegex(tamberlo.ConnectionClosed, "server closed the connection"):
            self.client.wait_for("/anything", timeout=1)
        # Writing to the closed connection says the same, not a broken pipe.
        with self.assertRaises(tamberlo.ConnectionClosed):
            for _ in range(100):
                self.client.send("/bye")
                time.sleep(0.01)

    def test_refusal(self):
        peer = ScriptedPeer(greeting_flag=0)
        try:
            with self.assertRaisesRegex(tamberlo.ConnectionRefused, "no more clients"):
                tamberlo.Client("127.0.0.1", peer.port, timeout=2)
        finally:
            peer.close()

    def test_oversized_message_is_refused_before_sending(self):
        with self.assertRaises(ValueError):
            self.client.send("/big", b"\0" * tamberlo.MAX_FRAME_SIZE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
