"""Python client for the Tamberlo audio server.

Standard library only (Python 3.11). The server speaks OSC 1.0 over TCP, each
message preceded by its size as a 4-byte big-endian count. This module holds
the codec for that stream and a client that sends commands, reads replies and
notifications on a background thread, and wraps the common commands.

    import tamberlo
    with tamberlo.Client("127.0.0.1", 7000) as client:
        piano = client.new("piano")
        piano.orchestra_string("main", ORCHESTRA)
        piano.score_string("main", "f0 3600")
        piano.initialize()
        piano.perform()
        piano.event("i", 1, 0, 2, 440)

Argument types follow the Python value: int -> i (int32), float -> f
(float32), str -> s, bytes -> b. Wrap a value in Int32, Float32, String or
Blob to force its type.
"""

from __future__ import annotations

import collections
import itertools
import os
import queue
import socket
import struct
import sys
import threading
import time
import traceback
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, NamedTuple

__all__ = [
    "MAX_FRAME_SIZE", "MAX_NAME_LENGTH", "MAX_CLIENTS", "MAX_MIXED_INSTANCES",
    "ERROR_INVALID_ARGUMENTS", "ERROR_FILE_NOT_CREATED", "ERROR_INSTANCE_NOT_CREATED",
    "ERROR_INSTANCE_UNAVAILABLE", "ERROR_COMPILE_FAILED", "ERROR_SCHEDULE_FULL",
    "IMMEDIATELY", "time_tag", "unix_time", "encode_bundle", "ServerClock",
    "Int32", "Float32", "String", "Blob", "Int64", "Float64", "TimeTag", "Message", "Bundle",
    "decode_bundle",
    "encode_message", "decode_message", "frame", "FrameDecoder", "DecodeError",
    "Client", "Instance", "Sequencer", "Status",
    "TamberloError", "ServerError", "ConnectionRefused", "Timeout",
]

# Largest message body the server accepts; larger frames are skipped by it.
MAX_FRAME_SIZE = 2_097_152
MAX_NAME_LENGTH = 32
MAX_CLIENTS = 8
MAX_MIXED_INSTANCES = 16

ERROR_INVALID_ARGUMENTS = 0
ERROR_FILE_NOT_CREATED = 1
ERROR_INSTANCE_NOT_CREATED = 2
ERROR_INSTANCE_UNAVAILABLE = 3
ERROR_COMPILE_FAILED = 4
ERROR_SCHEDULE_FULL = 10        # too many bundles of this client wait for their time

# The time tag that means "at once"; any other is seconds since 1900 in the
# high 32 bits and the binary fraction of a second in the low 32.
IMMEDIATELY = 1
_NTP_UNIX_OFFSET = 2_208_988_800

_INT32_MIN = -(2 ** 31)
_INT32_MAX = 2 ** 31 - 1

# Frames the client itself will take from the server; anything larger is
# skipped so a broken peer cannot make it allocate without bound.
_MAX_INCOMING_FRAME = 16 * MAX_FRAME_SIZE


# --------------------------------------------------------------------------
# Typed argument wrappers


class _Typed:
    __slots__ = ("value",)
    tag = ""

    def __init__(self, value: Any) -> None:
        self.value = self._convert(value)

    @staticmethod
    def _convert(value: Any) -> Any:
        return value

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.value!r})"

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and other.value == self.value  # type: ignore[attr-defined]

    def __hash__(self) -> int:
        return hash((self.tag, self.value))


class Int32(_Typed):
    """Sends the value as an OSC int32 (i); a float is truncated toward zero."""
    __slots__ = ()
    tag = "i"

    @staticmethod
    def _convert(value: Any) -> int:
        return int(value)


class Float32(_Typed):
    """Sends the value as an OSC float32 (f)."""
    __slots__ = ()
    tag = "f"

    @staticmethod
    def _convert(value: Any) -> float:
        return float(value)


class String(_Typed):
    """Sends the value as an OSC string (s)."""
    __slots__ = ()
    tag = "s"

    @staticmethod
    def _convert(value: Any) -> str:
        return str(value)


class Blob(_Typed):
    """Sends the value as an OSC blob (b)."""
    __slots__ = ()
    tag = "b"

    @staticmethod
    def _convert(value: Any) -> bytes:
        return bytes(value)


class Int64(_Typed):
    """Sends the value as an OSC int64 (h)."""
    __slots__ = ()
    tag = "h"

    @staticmethod
    def _convert(value: Any) -> int:
        return int(value)


class Float64(_Typed):
    """Sends the value as an OSC float64 (d)."""
    __slots__ = ()
    tag = "d"

    @staticmethod
    def _convert(value: Any) -> float:
        return float(value)


class TimeTag(_Typed):
    """Sends the value (a 64-bit OSC time tag, see time_tag()) as a t."""
    __slots__ = ()
    tag = "t"

    @staticmethod
    def _convert(value: Any) -> int:
        return int(value)


# --------------------------------------------------------------------------
# Codec


class DecodeError(ValueError):
    """A packet or stream that is not well-formed OSC."""


@dataclass(frozen=True)
class Message:
    """One OSC message: its address, type tags (without the comma) and values."""
    address: str
    types: str = ""
    arguments: tuple = field(default_factory=tuple)

    def __getitem__(self, index: int) -> Any:
        return self.arguments[index]

    def __len__(self) -> int:
        return len(self.arguments)

    def __str__(self) -> str:
        values = " ".join(repr(value) for value in self.arguments)
        return f"{self.address} {self.types} {values}".rstrip()


def _padded(data: bytes) -> bytes:
    """Zero-terminates and pads to a multiple of 4 (always at least one zero)."""
    return data + b"\0" * (4 - len(data) % 4)


def _encode_text(text: str, what: str) -> bytes:
    data = text.encode("utf-8")
    if b"\0" in data:
        raise ValueError(f"{what} may not contain a NUL character")
    return _padded(data)


def _encode_argument(value: Any) -> tuple[str, bytes]:
    if isinstance(value, _Typed):
        tag, value = value.tag, value.value
    elif isinstance(value, (bool, int)):
        tag = "i"
    elif isinstance(value, float):
        tag = "f"
    elif isinstance(value, str):
        tag = "s"
    elif isinstance(value, (bytes, bytearray, memoryview)):
        tag = "b"
    else:
        raise TypeError(f"cannot send a {type(value).__name__} as an OSC argument: {value!r}")

    if tag == "i":
        number = int(value)
        if not _INT32_MIN <= number <= _INT32_MAX:
            raise ValueError(f"{number} does not fit in an int32")
        return tag, struct.pack(">i", number)
    if tag == "f":
        try:
            return tag, struct.pack(">f", float(value))
        except OverflowError:
            raise ValueError(f"{value!r} does not fit in a float32") from None
    if tag == "s":
        return tag, _encode_text(value, "a string argument")
    if tag in "ht":
        return tag, struct.pack(">q" if tag == "h" else ">Q", value)
    if tag == "d":
        return tag, struct.pack(">d", value)
    data = bytes(value)
    return tag, struct.pack(">i", len(data)) + data + b"\0" * (-len(data) % 4)


def encode_message(address: str, *arguments: Any) -> bytes:
    """The OSC packet (without the size prefix) for an address and arguments."""
    tags = []
    encoded = []
    for argument in arguments:
        tag, data = _encode_argument(argument)
        tags.append(tag)
        encoded.append(data)
    return (_encode_text(address, "an address")
            + _encode_text("," + "".join(tags), "type tags")
            + b"".join(encoded))


def frame(packet: bytes) -> bytes:
    """The stream form of a packet: its size as 4 big-endian bytes, then the packet."""
    return struct.pack(">I", len(packet)) + packet


def time_tag(unix_seconds: float) -> int:
    """The OSC time tag of a moment given as seconds since 1970 (time.time())."""
    whole = int(unix_seconds // 1)
    fraction = round((unix_seconds - whole) * 2 ** 32)
    if fraction >= 2 ** 32:
        whole, fraction = whole + 1, 0
    return (whole + _NTP_UNIX_OFFSET) << 32 | fraction


def unix_time(tag: int) -> float:
    """Seconds since 1970 of an OSC time tag."""
    return (tag >> 32) - _NTP_UNIX_OFFSET + (tag & 0xFFFFFFFF) / 2 ** 32


def encode_bundle(tag: int, packets: Iterable[bytes]) -> bytes:
    """The OSC bundle (without the size prefix) of packets with a time tag."""
    return (b"#bundle\0" + struct.pack(">Q", tag)
            + b"".join(struct.pack(">I", len(packet)) + packet for packet in packets))


def decode_bundle(packet: bytes) -> tuple[int, list[Message]]:
    """The time tag and messages (nested bundles' in place) of a bundle packet.
    Raises DecodeError."""
    packet = bytes(packet)
    if not packet.startswith(b"#bundle\0") or len(packet) < 16:
        raise DecodeError("not a bundle")
    tag = struct.unpack(">Q", packet[8:16])[0]
    messages: list[Message] = []
    offset = 16
    while offset < len(packet):
        data, offset = _take(packet, offset, 4, "an element size")
        size = struct.unpack(">i", data)[0]
        if size <= 0 or size % 4:
            raise DecodeError("an element has a bad size")
        element, offset = _take(packet, offset, size, "an element")
        messages.extend(decode_bundle(element)[1] if element.startswith(b"#") else [decode_message(element)])
    return tag, messages


def _read_text(packet: bytes, offset: int, what: str) -> tuple[str, int]:
    end = packet.find(b"\0", offset)
    if end < 0:
        raise DecodeError(f"{what} is not terminated")
    following = offset + (end - offset) // 4 * 4 + 4
    if following > len(packet):
        raise DecodeError(f"{what} padding runs past the end")
    return packet[offset:end].decode("utf-8", errors="replace"), following


def _take(packet: bytes, offset: int, count: int, what: str) -> tuple[bytes, int]:
    if offset + count > len(packet):
        raise DecodeError(f"{what} runs past the end of the packet")
    return packet[offset:offset + count], offset + count


def decode_message(packet: bytes) -> Message:
    """Decodes one OSC packet (without the size prefix). Raises DecodeError."""
    packet = bytes(packet)
    if packet.startswith(b"#bundle\0"):
        raise DecodeError("bundles are not used by this protocol")
    address, offset = _read_text(packet, 0, "the address")
    if offset == len(packet):
        return Message(address)  # no type-tag string at all: no arguments
    tags, offset = _read_text(packet, offset, "the type tags")
    if not tags.startswith(","):
        raise DecodeError("the type tags do not begin with ','")
    tags = tags[1:]
    values = []
    for tag in tags:
        if tag == "i":
            data, offset = _take(packet, offset, 4, "an int32")
            values.append(struct.unpack(">i", data)[0])
        elif tag == "f":
            data, offset = _take(packet, offset, 4, "a float32")
            values.append(struct.unpack(">f", data)[0])
        elif tag in "sS":
            text, offset = _read_text(packet, offset, "a string")
            values.append(text)
        elif tag == "b":
            data, offset = _take(packet, offset, 4, "a blob size")
            size = struct.unpack(">i", data)[0]
            if size < 0:
                raise DecodeError("a blob has a negative size")
            data, offset = _take(packet, offset, size, "a blob")
            _, offset = _take(packet, offset, -size % 4, "blob padding")
            values.append(data)
        elif tag in "ht":
            data, offset = _take(packet, offset, 8, "a 64-bit value")
            values.append(struct.unpack(">q" if tag == "h" else ">Q", data)[0])
        elif tag == "d":
            data, offset = _take(packet, offset, 8, "a float64")
            values.append(struct.unpack(">d", data)[0])
        elif tag in "cr":
            data, offset = _take(packet, offset, 4, "a 32-bit value")
            number = struct.unpack(">I", data)[0]
            values.append(chr(number) if tag == "c" and number < 0x110000 else number)
        elif tag == "m":
            data, offset = _take(packet, offset, 4, "a MIDI message")
            values.append(data)
        elif tag in "TFNI":
            values.append({"T": True, "F": False, "N": None, "I": float("inf")}[tag])
        else:
            raise DecodeError(f"unsupported type tag {tag!r}")
    return Message(address, tags, tuple(values))


class FrameDecoder:
    """Cuts a byte stream into OSC packets by their 4-byte big-endian sizes.

    Frames larger than `max_size` are skipped whole; a size word with the top
    bit set cannot be resynchronised and raises DecodeError.
    """

    def __init__(self, max_size: int = _MAX_INCOMING_FRAME) -> None:
        self.max_size = max_size
        self._buffer = bytearray()
        self._skipping = 0
        self.skipped_frames = 0

    def feed(self, data: bytes) -> list[bytes]:
        self._buffer += data
        packets = []
        while True:
            if self._skipping:
                dropped = min(self._skipping, len(self._buffer))
                del self._buffer[:dropped]
                self._skipping -= dropped
                if self._skipping:
                    break
            if len(self._buffer) < 4:
                break
            size = struct.unpack(">I", self._buffer[:4])[0]
            if size >= 2 ** 31:
                raise DecodeError(f"frame size word {size:#x} is negative")
            if size > self.max_size:
                del self._buffer[:4]
                self._skipping = size
                self.skipped_frames += 1
                continue
            if len(self._buffer) < 4 + size:
                break
            packets.append(bytes(self._buffer[4:4 + size]))
            del self._buffer[:4 + size]
        return packets


# --------------------------------------------------------------------------
# Errors and replies


def read_password(path: str | None) -> str | None:
    """The secret in a password file as the server reads it (the first line,
    without its line end); None for no file."""
    if path is None:
        return None
    with open(path, encoding="utf-8") as file:
        return file.readline().rstrip("\r\n")


class TamberloError(Exception):
    """Base class of the errors this module raises."""


class ServerError(TamberloError):
    """A "/server/error" reply: an error code and the server's text, and for a
    failed compile (code 4) the detail: Csound's error lines, or the reason the
    server refused the orchestra and score."""

    def __init__(self, code: int, text: str, command: str = "", detail: str = "") -> None:
        self.code = code
        self.text = text
        self.command = command
        self.detail = detail
        where = f"{command}: " if command else ""
        why = f"\n{detail.rstrip()}" if detail else ""
        super().__init__(f"{where}server error {code}: {text.rstrip()}{why}")


class ConnectionClosed(TamberloError, ConnectionError):
    """The connection to the server has ended (the server shut down, removed
    the last instance this client was attached to, or went away)."""


class ConnectionRefused(TamberloError):
    """The server greeted with a refusal (all client slots are taken)."""


class Timeout(TamberloError, TimeoutError):
    """An expected message did not arrive in time."""


class ServerClock(NamedTuple):
    """The server's sample clock against the system clock ("/clock")."""
    time_tag: int        # when `frame` was performed, on the server's system clock
    frame: int           # frames performed since the device first opened
    sample_rate: float   # frames per second of the server's system clock, as measured
    period: int          # frames per period
    latency: int         # frames from being performed to being heard
    offset: float = 0.0  # the server's system clock minus this one's, in seconds (0: the same clock)

    def time_of_frame(self, frame: int) -> float:
        """When a frame is performed, in seconds since 1970 on the server's clock."""
        return unix_time(self.time_tag) + (frame - self.frame) / self.sample_rate

    def frame_at(self, server_time: float) -> int:
        """The frame performed at a moment of the server's clock."""
        return self.frame + round((server_time - unix_time(self.time_tag)) * self.sample_rate)


class Bundle:
    """Messages sent as one OSC bundle (see Client.bundle)."""

    def __init__(self, client: "Client", tag: int) -> None:
        self.client = client
        self.tag = tag
        self.packets: list[bytes] = []

    def send(self, address: str, *arguments: Any) -> None:
        self.packets.append(encode_message(address, *arguments))

    def __enter__(self) -> "Bundle":
        self.client._collecting.bundles = getattr(self.client._collecting, "bundles", []) + [self]
        return self

    def __exit__(self, exc_type: Any, *exc_info: Any) -> None:
        self.client._collecting.bundles.remove(self)
        if exc_type is None:
            self.client.send_raw(frame(encode_bundle(self.tag, self.packets)))


class InstanceState(NamedTuple):
    name: str
    initialized: bool
    performing: bool
    paused: bool
    clients: int                 # clients attached to it


class Status(NamedTuple):
    instances: int
    performing: int
    clients: int
    periods: int
    xruns: int
    load_average: float
    load_peak: float
    sample_rate: int
    period_size: int
    periods_missed: int = 0      # instance periods left out at their deadline
    late_bundles: int = 0
    unreclaimed: int = 0         # removed instances whose engine never returned
    periods_held_over: int = 0   # sequencer periods whose due events waited for a later one


_tag_counter = itertools.count()


def _new_tag(prefix: str) -> str:
    return f"{prefix}{os.getpid()}.{next(_tag_counter)}"


def _validate_no_error(message: Message, command: str) -> Message:
    if message.address == "/server/error":
        code = message.arguments[0] if message.arguments else -1
        text = message.arguments[1] if len(message.arguments) > 1 else ""
        detail = message.arguments[2] if len(message.arguments) > 2 else ""
        raise ServerError(code, text, command, detail)
    return message


# --------------------------------------------------------------------------
# Client


class Client:
    """One TCP connection to the server.

    A background thread reads and decodes everything the server sends. Each
    message goes, in this order, to the inbox that `receive` and `wait_for`
    take from, to the callbacks registered with `on` and to the queues made by
    `subscribe`.
    """

    INBOX_LIMIT = 10_000

    def __init__(self, host: str = "127.0.0.1", port: int = 7000, timeout: float = 5.0,
                 connect: bool = True, password: str | None = None) -> None:
        self.host = host
        self.port = port
        self.timeout = timeout
        # Sent with "/auth" right after the greeting of a server started
        # with -password-file; None for a server that asks for none.
        self.password = password
        self.greeting: Message | None = None
        self._socket: socket.socket | None = None
        self._reader: threading.Thread | None = None
        self._send_lock = threading.Lock()
        self._condition = threading.Condition()
        self._inbox: collections.deque[tuple[int, Message]] = collections.deque()
        self._sequence = 0
        self._closed = True
        self._callbacks: list[tuple[str | None, Callable[[Message], Any]]] = []
        self._queues: list[tuple[str | None, queue.Queue]] = []
        self._collecting = threading.local()   # the bundles being filled on this thread
        self._clock: ServerClock | None = None
        self._clock_read_at = 0.0
        self._sync_ids = itertools.count(1)
        self.dropped = 0
        if connect:
            self.connect()

    # -- connection ------------------------------------------------------

    def connect(self) -> Message:
        """Connects and waits for the "/connection" greeting. Returns it.
        With a password, authenticates before returning.

        Raises ConnectionRefused when the server is full, Timeout when no
        greeting arrives, OSError when the connection cannot be made,
        ServerError (code 9) when the server refuses the password or wants
        one and none was given.
        """
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                self._socket = socket.create_connection((self.host, self.port), timeout=self.timeout)
                break
            except ConnectionRefusedError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)
        self._socket.settimeout(None)
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._condition:
            self._closed = False
            self._inbox.clear()
        self._reader = threading.Thread(target=self._read_loop, name="tamberlo-reader", daemon=True)
        self._reader.start()
        greeting = self.wait_for("/connection", max(0.0, deadline - time.monotonic()))
        self.greeting = greeting
        if not greeting.arguments or greeting.arguments[0] != 1:
            text = greeting.arguments[3] if len(greeting.arguments) > 3 else ""
            self.close()
            raise ConnectionRefused(text.strip() or "connection refused")
        if self.password is not None:
            try:
                self.request("/auth", self.password, reply="/auth",
                             timeout=max(0.0, deadline - time.monotonic()))
            except TamberloError:
                self.close()
                raise
        elif len(greeting.arguments) > 3 and "authentication required" in str(greeting.arguments[3]):
            self.close()
            raise ServerError(9, "the server requires a password: Client(..., password=...)")
        return greeting

    def close(self) -> None:
        """Closes the connection and ends the reader thread."""
        sock, self._socket = self._socket, None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        reader = self._reader
        if reader is not None and reader is not threading.current_thread():
            reader.join(timeout=2.0)
        with self._condition:
            self._closed = True
            self._condition.notify_all()

    @property
    def closed(self) -> bool:
        """True once the connection has ended (closed here or by the server)."""
        with self._condition:
            return self._closed

    def wait_closed(self, timeout: float | None = None) -> bool:
        """Waits until the server closes the connection; returns whether it did."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._condition:
            while not self._closed:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._condition.wait(remaining)
            return True

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    # -- sending ---------------------------------------------------------

    def send(self, address: str, *arguments: Any) -> None:
        """Sends one command with typed arguments (see the module help)."""
        bundles = getattr(self._collecting, "bundles", None)
        if bundles:
            bundles[-1].send(address, *arguments)
            return
        packet = encode_message(address, *arguments)
        if len(packet) > MAX_FRAME_SIZE:
            raise ValueError(f"message of {len(packet)} bytes exceeds the server's limit of "
                             f"{MAX_FRAME_SIZE} bytes")
        self.send_raw(frame(packet))

    def send_raw(self, data: bytes) -> None:
        """Sends bytes as they are (they must already be framed)."""
        sock = self._socket
        if sock is None:
            raise ConnectionClosed("not connected")
        try:
            with self._send_lock:
                sock.sendall(data)
        except OSError as error:
            raise ConnectionClosed(f"the server closed the connection ({error.strerror or error})") from error

    # -- receiving -------------------------------------------------------

    def on(self, address: str | None, callback: Callable[[Message], Any]) -> Callable[[], None]:
        """Calls `callback(message)` on the reader thread for every message with
        this address (every message when address is None). Returns a function
        that removes the callback."""
        entry = (address, callback)
        with self._condition:
            self._callbacks.append(entry)

        def remove() -> None:
            with self._condition:
                if entry in self._callbacks:
                    self._callbacks.remove(entry)
        return remove

    def subscribe(self, address: str | None = None) -> queue.Queue:
        """A queue that receives every later message with this address (all
        messages when None), independently of the inbox."""
        messages: queue.Queue = queue.Queue()
        with self._condition:
            self._queues.append((address, messages))
        return messages

    def receive(self, timeout: float | None = None) -> Message:
        """Takes the oldest message from the inbox, waiting up to `timeout`."""
        return self._take(lambda message: True, timeout, "any message", 0)

    def wait_for(self, address: str, timeout: float | None = None,
                 match: Callable[[Message], bool] | None = None) -> Message:
        """Takes the oldest inbox message with this address (and, if given, for
        which `match(message)` is true); other messages stay in the inbox.
        Raises Timeout, or ConnectionClosed when the connection ends first."""
        def wanted(message: Message) -> bool:
            return message.address == address and (match is None or match(message))
        return self._take(wanted, timeout, address, 0)

    def take_all(self, address: str) -> list[Message]:
        """Takes every message with this address now in the inbox."""
        with self._condition:
            taken = [message for _, message in self._inbox if message.address == address]
            self._inbox = collections.deque(
                entry for entry in self._inbox if entry[1].address != address)
            return taken

    def request(self, address: str, *arguments: Any, reply: str,
                match: Callable[[Message], bool] | None = None,
                timeout: float | None = None) -> Message:
        """Sends a command and waits for its reply. A "/server/error" that
        arrives first is raised as ServerError."""
        return self.exchange([(address, arguments)], reply=reply, match=match, timeout=timeout)

    def exchange(self, commands: list[tuple[str, tuple]], reply: str,
                 match: Callable[[Message], bool] | None = None,
                 timeout: float | None = None) -> Message:
        """Sends several commands, then waits for the reply to the last one.
        A "/server/error" that arrives meanwhile is raised as ServerError once
        the exchange is over: when the reply has come, or when there have been
        as many errors as commands (each command causes at most one, and the
        last one a reply or an error)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._condition:
            after = self._sequence

        def wanted(message: Message) -> bool:
            if message.address == "/server/error":
                return True
            return message.address == reply and (match is None or match(message))
        for address, arguments in commands:
            self.send(address, *arguments)
        errors = []
        while True:
            message = self._take(wanted, max(0.0, deadline - time.monotonic()), reply, after)
            if message.address != "/server/error":
                break
            errors.append(message)
            if len(errors) == len(commands):
                break
        if errors:
            _validate_no_error(errors[0], commands[0][0])
        return message

    def sync(self, timeout: float | None = None) -> None:
        """Round trip through "/sync": every command sent before has been
        carried out when this returns (a compile, and commands that waited for
        a busy instance, included; a bundle stamped for later counts once the
        server has accepted it). Raises ServerError for the first
        "/server/error" that arrived in the meantime (and takes it)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._condition:
            after = self._sequence
        ident = next(self._sync_ids) % _INT32_MAX
        self.send("/sync", Int32(ident))
        # The errors before the reply belong to earlier commands, not to
        # "/sync": they are raised without a command's name.
        self._take(lambda message: message.address == "/synced" and message.arguments[:1] == (ident,),
                   max(0.0, deadline - time.monotonic()), "/synced", after)
        errors = self.take_all("/server/error")
        if errors:
            _validate_no_error(errors[0], "")

    def clock(self, timeout: float | None = None) -> ServerClock:
        """Asks the server's clock ("/clock"). The offset between its system
        clock and this one is estimated from the round trip; an offset too
        small to tell from the round trip and the period is taken as 0 (the
        same clock, as on one machine)."""
        before = time.time()
        reply = self.request("/clock", reply="/clock", timeout=timeout)
        after = time.time()
        if reply.types != "thdii":
            raise TamberloError(f"unexpected clock reply {reply}")
        tag, frame_count, rate, period, latency = reply.arguments
        # The reply's moment is the start of the period being performed when
        # the request was handled, somewhere within the round trip.
        period_seconds = period / rate if rate > 0 else 0.0
        offset = unix_time(tag) + period_seconds / 2 - (before + after) / 2
        if abs(offset) <= period_seconds + (after - before):
            offset = 0.0
        self._clock = ServerClock(tag, frame_count, rate, period, latency, offset)
        self._clock_read_at = time.monotonic()
        return self._clock

    # How long a clock reading is used before it is asked again (the server's
    # rate drifts against the system clock by parts per million).
    CLOCK_REFRESH_SECONDS = 5.0

    def bundle(self, at: float | None = None, frame: int | None = None) -> Bundle:
        """A bundle of the commands sent inside `with client.bundle(...):` on
        this thread (the Instance and Sequencer calls too), sent when the block
        ends. Stamped for `at` (seconds since 1970 on this machine's clock,
        time.time()), or for the server frame `frame`, by the server's clock
        ("/clock", asked again every few seconds); with neither, "at once"."""
        if at is None and frame is None:
            return Bundle(self, IMMEDIATELY)
        clock = self._clock
        if clock is None or time.monotonic() - self._clock_read_at > self.CLOCK_REFRESH_SECONDS:
            clock = self.clock()
        server_time = clock.time_of_frame(frame) if frame is not None else at + clock.offset
        return Bundle(self, time_tag(server_time))

    def _take(self, wanted: Callable[[Message], bool], timeout: float | None,
              description: str, after: int) -> Message:
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._condition:
            while True:
                for index, (sequence, message) in enumerate(self._inbox):
                    if sequence > after and wanted(message):
                        del self._inbox[index]
                        return message
                if self._closed:
                    raise ConnectionClosed(f"the server closed the connection while this client "
                                           f"waited for {description}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise Timeout(f"no {description} within "
                                  f"{self.timeout if timeout is None else timeout:g} s")
                self._condition.wait(remaining)

    def _read_loop(self) -> None:
        decoder = FrameDecoder()
        sock = self._socket
        try:
            while sock is not None:
                data = sock.recv(65536)
                if not data:
                    break
                for packet in decoder.feed(data):
                    try:
                        message = decode_message(packet)
                    except DecodeError as error:
                        print(f"tamberlo: dropped an undecodable message: {error}", file=sys.stderr)
                        continue
                    self._deliver(message)
        except (OSError, DecodeError):
            pass
        finally:
            with self._condition:
                self._closed = True
                self._condition.notify_all()

    def _deliver(self, message: Message) -> None:
        with self._condition:
            self._sequence += 1
            self._inbox.append((self._sequence, message))
            if len(self._inbox) > self.INBOX_LIMIT:
                self._inbox.popleft()
                self.dropped += 1
            self._condition.notify_all()
            callbacks = [callback for address, callback in self._callbacks
                         if address is None or address == message.address]
            queues = [messages for address, messages in self._queues
                      if address is None or address == message.address]
        for callback in callbacks:
            try:
                callback(message)
            except Exception:  # a faulty callback must not end the reader
                traceback.print_exc()
        for messages in queues:
            messages.put(message)

    # -- server-wide commands --------------------------------------------

    def new(self, name: str, check: bool = True) -> "Instance":
        """Creates the instance, or attaches this client to it when it exists.
        With check, waits until the server has handled it and raises
        ServerError when it refused."""
        instance = Instance(self, name)
        if not check:
            self.send("/new", String(name))
            return instance
        # No reply on success: the query after it shows that the instance
        # exists, and an error reply to "/new" arrives before it.
        self.exchange([("/new", (String(name),)),
                       (instance.address("setup", "is_initialized"), ())],
                      reply="/setup/is_initialized", timeout=None)
        return instance

    def instance(self, name: str) -> "Instance":
        """A handle for an instance, without sending anything."""
        return Instance(self, name)

    def status(self, timeout: float | None = None) -> Status:
        """The server's "/status" figures."""
        reply = self.request("/status", reply="/status", timeout=timeout)
        if reply.types[:9] != "iiiiiffii":
            raise TamberloError(f"unexpected status reply {reply}")
        return Status(*reply.arguments[:13])

    def instances(self, timeout: float | None = None) -> list[InstanceState]:
        """Every instance on the server with its state, from "/instances"."""
        reply = self.request("/instances", reply="/instances", timeout=timeout)
        total = reply.arguments[0]
        states: list[InstanceState] = []
        while True:
            values = reply.arguments[1:]
            states += [InstanceState(values[k], bool(values[k + 1]), bool(values[k + 2]), bool(values[k + 3]),
                                     values[k + 4]) for k in range(0, len(values) - 4, 5)]
            if len(states) >= total:
                return states
            # A long list comes in several replies.
            reply = self.wait_for("/instances", timeout=timeout)

    def set_sample_rate(self, rate: int) -> None:
        self.send("/set_sample_rate", Int32(rate))

    def shutdown(self) -> None:
        """Asks the whole server to shut down."""
        self.send("/shutdown")


class Instance:
    """Commands addressed to one instance ("/<name>/...")."""

    def __init__(self, client: Client, name: str) -> None:
        self.client = client
        self.name = name
        self.sequencer = Sequencer(self)

    def address(self, *components: str) -> str:
        return "/" + "/".join((self.name,) + components)

    def command(self, path: str, *arguments: Any) -> None:
        """Sends "/<name>/<path>" with the arguments."""
        self.client.send(f"/{self.name}/{path}", *arguments)

    def request(self, path: str, *arguments: Any, reply: str,
                match: Callable[[Message], bool] | None = None,
                timeout: float | None = None) -> Message:
        return self.client.request(f"/{self.name}/{path}", *arguments, reply=reply,
                                   match=match, timeout=timeout)

    # -- setup -----------------------------------------------------------

    def orchestra_string(self, reference: str, orchestra: str) -> None:
        self.command("setup/orchestra_string", String(reference), String(orchestra))

    def score_string(self, reference: str, score: str) -> None:
        self.command("setup/score_string", String(reference), String(score))

    def orchestra_file(self, reference: str, path: str) -> None:
        self.command("setup/orchestra_file", String(reference), String(path))

    def score_file(self, reference: str, path: str) -> None:
        self.command("setup/score_file", String(reference), String(path))

    def midi_file(self, reference: str, path: str) -> None:
        self.command("setup/midi_file", String(reference), String(path))

    def add_argument(self, argument: str) -> None:
        self.command("setup/add_argument", String(argument))

    def buffers(self, buffer_size: int, period_size: int) -> None:
        self.command("setup/buffers", Int32(buffer_size), Int32(period_size))

    def message_level(self, level: int) -> None:
        self.command("setup/message_level", Int32(level))

    def displays_enabled(self, enabled: bool) -> None:
        self.command("setup/displays_enabled", Int32(1 if enabled else 0))

    def is_initialized(self, timeout: float | None = None) -> bool:
        reply = self.request("setup/is_initialized", reply="/setup/is_initialized",
                             timeout=timeout)
        return bool(reply.arguments[0])

    def initialize(self, check: bool = True, timeout: float | None = None) -> bool:
        """Compiles the instance. With check, waits for the outcome and raises
        ServerError (code 4) when the compile failed; returns whether the
        instance is initialized."""
        if not check:
            self.command("setup/initialize")
            return True
        reply = self.client.exchange([(self.address("setup", "initialize"), ()),
                                      (self.address("setup", "is_initialized"), ())],
                                     reply="/setup/is_initialized", timeout=timeout)
        return bool(reply.arguments[0])

    # -- transport of the engine -----------------------------------------

    def perform(self) -> None:
        self.command("perform")

    def stop(self) -> None:
        self.command("stop")

    def pause(self) -> None:
        self.command("pause")

    def rewind(self) -> None:
        self.command("rewind")

    def shutdown(self) -> None:
        """Removes the instance from the server."""
        self.command("shutdown")

    # -- queries ---------------------------------------------------------

    def current_time(self, timeout: float | None = None) -> float:
        return self.request("current_time", reply="/current_time", timeout=timeout)[0]

    def sample_rate(self, timeout: float | None = None) -> float:
        return self.request("sample_rate", reply="/sample_rate", timeout=timeout)[0]

    def control_rate(self, timeout: float | None = None) -> float:
        return self.request("control_rate", reply="/control_rate", timeout=timeout)[0]

    def ksmps(self, timeout: float | None = None) -> int:
        return self.request("ksmps", reply="/ksmps", timeout=timeout)[0]

    def table_size(self, table: int, timeout: float | None = None) -> int:
        return self.request("table_size", Int32(table), reply="/table_size", timeout=timeout)[0]

    def set_remove_when_unattached(self, enabled: bool = True) -> None:
        """Makes the server remove the instance when its last client leaves."""
        self.command("set_remove_when_unattached", Int32(1 if enabled else 0))

    def periods_missed(self, timeout: float | None = None) -> int:
        """Periods the instance was left out of because it was not ready in time."""
        return self.request("periods_missed", reply="/periods_missed", timeout=timeout)[0]

    # -- playing ---------------------------------------------------------

    def event(self, letter: str, *pfields: float) -> None:
        """A score event: the statement letter and p1, p2, p3, ... (sent as floats)."""
        self.command("event", String(letter), *(Float32(value) for value in pfields))

    def event_string(self, text: str) -> None:
        """A line (or lines) of score text."""
        self.command("event_string", String(text))

    def midi_event(self, status: int, data1: int, data2: int) -> None:
        self.command("midi_event", Int32(status), Int32(data1), Int32(data2))

    def note_on(self, note: int, velocity: int = 100, channel: int = 1) -> None:
        self.midi_event(0x90 | ((channel - 1) & 0x0F), note, velocity)

    def note_off(self, note: int, channel: int = 1) -> None:
        self.midi_event(0x80 | ((channel - 1) & 0x0F), note, 0)

    def midi_stream(self, data: Iterable[int]) -> None:
        self.command("midi_stream", *(Int32(byte) for byte in data))

    def channel(self, name: str, value: float) -> None:
        """Sets a control channel of the engine (read with chnget in the orchestra)."""
        self.command(f"channel/{name}", Float32(value))

    # -- notifications ---------------------------------------------------

    def register_time(self, interval_beats: float) -> None:
        """Subscribes this client to "/notification/time" every `interval_beats`."""
        self.command("register/time", Float32(interval_beats))

    def unregister_time(self) -> None:
        self.command("unregister/time")


class Sequencer:
    """The instance's step sequencer ("/<name>/sequencer/...")."""

    def __init__(self, instance: Instance) -> None:
        self.instance = instance

    def command(self, name: str, *arguments: Any) -> None:
        self.instance.command(f"sequencer/{name}", *arguments)

    def _tagged_request(self, name: str, reply: str, tag: str | None, *arguments: Any,
                        timeout: float | None = None) -> Message:
        tag = tag if tag is not None else _new_tag(name[:1])
        return self.instance.request(f"sequencer/{name}", String(tag), *arguments, reply=reply,
                                     match=lambda message: message.arguments[:1] == (tag,),
                                     timeout=timeout)

    # transport
    def play(self) -> None:
        self.command("play")

    def pause(self) -> None:
        self.command("pause")

    def stop(self) -> None:
        self.command("stop")

    def set_tempo(self, bpm: float) -> None:
        self.command("set_tempo", Float32(bpm))

    def tempo(self, timeout: float | None = None) -> float:
        return self.instance.request("sequencer/tempo", reply="/sequencer/tempo",
                                     timeout=timeout)[0]

    def goto_beat(self, beat: float) -> None:
        self.command("goto_beat", Float32(beat))

    def set_loop_enabled(self, enabled: bool) -> None:
        self.command("set_loop_enabled", Int32(1 if enabled else 0))

    def set_loop_points(self, start: float, length: float) -> None:
        self.command("set_loop_points", Float32(start), Float32(length))

    def set_sync_mode(self, mode: int) -> None:
        self.command("set_sync_mode", Int32(mode))

    def set_timing_mode(self, mode: int) -> None:
        """0: events start at the period in which they fall due; 1: sample-accurate."""
        self.command("set_timing_mode", Int32(mode))

    # tracks
    def add_track(self, tag: str | None = None, timeout: float | None = None) -> int:
        """Adds a track and returns its ident."""
        reply = self._tagged_request("add_track", "/sequencer/add_track", tag, timeout=timeout)
        ident = reply.arguments[1]
        if ident < 0:
            raise TamberloError("the server could not add a track")
        return ident

    def remove_track(self, track: int) -> None:
        self.command("remove_track", Int32(track))

    def clear_track(self, track: int, wait: bool = True, timeout: float | None = None) -> None:
        self.command("clear_track", Int32(track))
        if wait:
            self.instance.client.wait_for("/sequencer/clear_track", timeout,
                                          match=lambda message: message.arguments[:1] == (track,))

    def set_track_instrument(self, track: int, instrument: int) -> None:
        self.command("set_track_instrument", Int32(track), Int32(instrument))

    def solo(self, track: int, on: bool = True) -> None:
        self.command("solo", Int32(track), Int32(1 if on else 0))

    def mute(self, track: int, on: bool = True) -> None:
        self.command("mute", Int32(track), Int32(1 if on else 0))

    def channel(self, name: str, value: float) -> None:
        self.command("channel", String(name), Float32(value))

    # events
    def add_event(self, track: int, start: float, duration: float, *pfields: float,
                  tag: str | None = None, timeout: float | None = None) -> int:
        """Adds an event (start and duration in beats, then p4, p5, ...) and
        returns its ID."""
        reply = self._tagged_request("add_event", "/sequencer/add_event", tag, Int32(track),
                                     Float32(start), Float32(duration),
                                     *(Float32(value) for value in pfields), timeout=timeout)
        event_id = reply.arguments[1]
        if event_id < 0:
            raise TamberloError(f"add_event: {reply.arguments[2] if len(reply) > 2 else 'failed'}")
        return event_id

    def update_event(self, track: int, event_id: int, start: float, duration: float,
                     *pfields: float, tag: str | None = None,
                     timeout: float | None = None) -> Message:
        """Rewrites an event (same number of p-fields as it was made with);
        returns the reply, which holds the event as it now stands."""
        reply = self._tagged_request("update_event", "/sequencer/update_event", tag,
                                     Int32(track), Int32(event_id), Float32(start),
                                     Float32(duration), *(Float32(value) for value in pfields),
                                     timeout=timeout)
        if reply.arguments[1] < 0:
            raise TamberloError(
                f"update_event: {reply.arguments[2] if len(reply) > 2 else 'failed'}")
        return reply

    def remove_event(self, track: int, event_id: int, tag: str | None = None,
                     timeout: float | None = None) -> None:
        reply = self._tagged_request("remove_event", "/sequencer/remove_event", tag,
                                     Int32(track), Int32(event_id), timeout=timeout)
        if reply.arguments[2] < 0:
            raise TamberloError(f"remove_event: no track {track}")
