"""The control from Python as a script uses it: created by its ProgID from the
class registry, against Dovecot and the demo server."""

import gc
import os
import re
import subprocess
import sys

import pytest

import popclient
from conftest import BIN_DIR, PROGID, control_can_unload
from servers import DemoServer, Dovecot

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

MESSAGES = [
    b"From: a@example.org\r\nSubject: first\r\n\r\nHello.\r\n",
    b"From: b@example.org\r\nSubject: dots\r\n\r\n.leading dot\r\n..two\r\n.\r\nafter\r\n",
    b"From: c@example.org\r\nSubject: large\r\n\r\n" + b"".join(b"line %05d of the large one\r\n" % i for i in range(4000)),
]


@pytest.fixture(scope="module")
def dovecot():
    server = Dovecot(MESSAGES)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def demo():
    server = DemoServer(os.path.join(BIN_DIR, "popctl"))
    yield server
    server.stop()


@pytest.fixture
def no_control_left():
    yield
    gc.collect()
    assert control_can_unload(), "a control outlived its test"


def demo_messages(server):
    names = sorted(n for n in os.listdir(server.mailbox) if n.endswith(".eml"))
    return [open(os.path.join(server.mailbox, n), "rb").read() for n in names]


def readme_script():
    text = open(os.path.join(SOURCE_DIR, "README.md")).read()
    found = re.search(r"This script fetches.*?```python\n(.*?)```", text, re.S)
    assert found, "the README shows no fetch script"
    return found.group(1)


def same_message(stored, served):
    # Line ends as the server sent them, whatever the file on disk had.
    return stored.replace(b"\r\n", b"\n") == served.replace(b"\r\n", b"\n")


@pytest.mark.parametrize("which", ["dovecot", "demo"])
def test_the_readme_script_fetches_the_mailbox(request, tmp_path, which):
    server = request.getfixturevalue(which)
    script = readme_script()
    assert len([line for line in script.splitlines() if line.strip()]) <= 10
    package_root = os.path.dirname(os.path.dirname(popclient.__file__))
    env = dict(os.environ, PYTHONPATH=package_root, POP_HOST=server.address, POP_PORT=str(server.port), POP_USER=server.user,
               POP_PASSWORD=server.password)
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    served = MESSAGES if which == "dovecot" else demo_messages(server)
    stored = sorted(tmp_path.iterdir(), key=lambda p: int(re.search(r"\d+", p.name).group()))
    assert [p.name for p in stored] == [f"message-{n}.eml" for n in range(1, len(served) + 1)]
    for path, message in zip(stored, served):
        assert same_message(path.read_bytes(), message), path.name


class MailboxReader:
    """Reads every message in non-blocking mode: each arrives through OnRead
    and is read with ReadBytes until its end; then the next is asked for.
    A Read event while no message is asked for carries nothing to read."""

    def __init__(self):
        self.messages = []
        self.errors = []
        self.finished = False
        self.reading = False
        self.count = 0
        self.current = bytearray()
        self.buffer = bytearray(4096)

    def next_message(self):
        number = len(self.messages) + 1
        self.reading = number <= self.count
        self.finished = not self.reading
        if self.reading:
            self.current = bytearray()
            assert self.GetMessage(number) == 0

    def OnConnect(self):
        self.count = self.MessageCount
        self.next_message()

    def OnRead(self, data_length):
        while self.reading:
            got = self.ReadBytes(self.buffer)
            if got > 0:
                self.current += self.buffer[:got]
            elif got == 0:  # the end of this message
                self.messages.append(bytes(self.current))
                self.next_message()
                return
            else:  # nothing more until the next OnRead
                return

    def OnLastError(self, code, text, response):
        self.errors.append((code, text))
        self.finished = True


def pump_until(done, seconds=60):
    import time

    deadline = time.monotonic() + seconds
    while not done():
        assert time.monotonic() < deadline, "timed out"
        popclient.pump(1.0)


@pytest.mark.parametrize("which", ["dovecot", "demo"])
def test_a_whole_mailbox_read_in_non_blocking_mode(request, no_control_left, which):
    server = request.getfixturevalue(which)
    pop = popclient.DispatchWithEvents(PROGID, MailboxReader)
    pop.Blocking = False
    pop.Binary = True
    pop.HostName, pop.RemoteService = server.address, str(server.port)
    pop.Username, pop.Password = server.user, server.password
    assert pop.Connect() == 0
    pump_until(lambda: pop.finished)
    assert pop.errors == []
    served = MESSAGES if which == "dovecot" else demo_messages(server)
    assert len(pop.messages) == len(served)
    for got, message in zip(pop.messages, served):
        assert same_message(got, message)
    assert pop.Disconnect() == 0


def test_errors_raised_and_suppressed(dovecot, no_control_left):
    class Suppressor:
        seen = None
        answer = None  # None: the error reaches the caller

        def OnLastError(self, code, text, response):
            self.seen = (code, text, response)
            return self.answer

    pop = popclient.DispatchWithEvents(PROGID, Suppressor)
    with pytest.raises(popclient.ComError) as bad_address:
        pop.HostAddress = "0.0.0.0"
    assert bad_address.value.code == 0x800A0000 + 380
    pop.HostName, pop.RemoteService = dovecot.address, str(dovecot.port)
    pop.Username, pop.Password = dovecot.user, dovecot.password
    assert pop.Connect() == 0
    pop.Message = 99
    with pytest.raises(popclient.ComError) as refused:
        pop.Action = 4  # retrieve the selected message
    e = refused.value
    assert (e.code, e.description, e.help_context) == (0x800A0000 + 26722, "Invalid message identifier specified",
                                                      26722)
    assert pop.seen == (26722, "Invalid message identifier specified", 1)
    assert pop.GetMessage(99) == 26722
    pop.answer = 0  # Response 0 suppresses the error
    assert pop.GetMessage(99) == 0
    assert pop.LastError == 0
    pop.Action = 4  # raises nothing now
    assert pop.Disconnect() == 0


def test_no_events_after_the_control_is_released(dovecot, no_control_left):
    seen = []

    class Recorder:
        def OnConnect(self):
            seen.append("Connect")

        def OnRead(self, data_length):
            seen.append("Read")

        def OnLastError(self, code, text, response):
            seen.append("LastError")

    pop = popclient.DispatchWithEvents(PROGID, Recorder)
    pop.Blocking = False
    pop.HostName, pop.RemoteService = dovecot.address, str(dovecot.port)
    pop.Username, pop.Password = dovecot.user, dovecot.password
    assert pop.Connect() == 0  # the greeting and login are still to come
    del pop
    gc.collect()
    assert control_can_unload()
    popclient.pump(1.0)
    assert seen == []


def test_no_reference_left_behind(demo):
    class Handler:
        progress = 0

        def OnProgress(self, copied, size, percent):
            self.progress = percent

    pop = popclient.DispatchWithEvents(PROGID, Handler)
    plain = popclient.Dispatch(PROGID)
    pop.HostName, pop.RemoteService = demo.address, str(demo.port)
    pop.Username, pop.Password = demo.user, demo.password
    assert pop.Connect() == 0
    assert pop.MessageCount > 0
    assert pop.StoreMessage(1, os.devnull) == 0
    assert pop.progress == 100
    connect = pop.Connect  # a bound method holds the control too
    assert not control_can_unload()
    del pop, plain
    gc.collect()
    assert not control_can_unload()
    del connect
    gc.collect()
    assert control_can_unload()


def test_help_reads_like_a_reference(no_control_left):
    import inspect
    import pydoc

    pop = popclient.Dispatch(PROGID)
    text = pydoc.render_doc(pop, renderer=pydoc.plaintext)
    for line in ["HostName: str, read and write", "MessageCount: int (16-bit), read-only", "SendData: str, write-only",
                 "Connect() -> int", "StoreMessage(MessageID: int, FileName: str, /) -> int",
                 "ReadBytes(Value: Any, Length: Any = None, /) -> int",
                 "OnLastError(self, ErrorCode: int, ErrorString: str, Response: int, /)",
                 "OnProgress(self, BytesCopied: int, MessageSize: int, Percent: int, /)"]:
        assert "    " + line + "\n" in text, line
    assert str(inspect.signature(pop.Read)) == "(Buffer: str, Length: int, /) -> tuple[int, str]"
