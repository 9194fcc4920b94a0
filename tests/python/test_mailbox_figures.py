"""The mailbox's figures from Python: the control's own 64-bit properties give
the server's whole numbers past 2 GiB, while the 32-bit ones stop at their
largest value; a STAT that gave no figures is raised from the whole ones."""

import socket
import threading

import pytest

import popclient
from conftest import PROGID


class ScriptedServer:
    """Answers one connection: the greeting, then each expected command line
    with its reply, in order; records what it received."""

    def __init__(self, dialog):
        self.dialog = dialog
        self.received = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(20)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        with self.listener, self.listener.accept()[0] as peer:
            peer.settimeout(20)
            lines = peer.makefile("rb")
            peer.sendall(b"+OK ready\r\n")
            for command, reply in self.dialog:
                line = lines.readline().decode().rstrip("\r\n")
                self.received.append(line)
                if line != command:
                    return
                peer.sendall(reply.encode())

    def finish(self):
        self.thread.join(20)
        return [command for command, _ in self.dialog] == self.received


def connect(server):
    pop = popclient.Dispatch(PROGID)
    pop.HostName, pop.RemoteService = "127.0.0.1", str(server.port)
    pop.Username, pop.Password = "ann", "pw"
    assert pop.Connect() == 0
    return pop


def login(stat):
    return [("USER ann", "+OK\r\n"), ("PASS pw", "+OK\r\n"), ("STAT", stat)]


def test_whole_figures_past_thirty_two_bits():
    server = ScriptedServer(login("+OK 70000 4294967800\r\n") + [
        ("LIST 2", "+OK 2 4294967296\r\n"),
        ("QUIT", "+OK\r\n"),
    ])
    pop = connect(server)
    assert pop.MailboxSize == 2**31 - 1  # the largest it holds, not 504
    assert pop.MessageCount == 32767
    assert (pop.MessageCount64, pop.LastMessage64, pop.MailboxSize64) == (70000, 70000, 4294967800)
    pop.Message = 2
    assert pop.MessageSize64 == 4294967296
    assert pop.Disconnect() == 0
    assert server.finish(), server.received


def test_a_failed_stat_is_raised_from_the_whole_figures():
    server = ScriptedServer(login("-ERR maildrop busy\r\n") + [("QUIT", "+OK\r\n")])
    pop = connect(server)
    assert pop.MessageCount == 0
    with pytest.raises(popclient.ComError) as failed:
        pop.MailboxSize64
    assert failed.value.code == 0x800A0000 + 26727
    assert pop.Disconnect() == 0
    assert server.finish(), server.received


def test_the_mailbox_gives_the_whole_figures():
    server = ScriptedServer(login("+OK 70000 4294967800\r\n") + [
        ("LIST 2", "+OK 2 4294967296\r\n"),
        ("UIDL 2", "+OK 2 uid-two\r\n"),
        ("QUIT", "+OK\r\n"),
    ])
    with popclient.Mailbox("127.0.0.1", "ann", password="pw", port=server.port) as box:
        assert box.stat() == (70000, 4294967800)
        assert box.list(2) == (2, 4294967296, "uid-two")
    assert server.finish(), server.received
