"""popclient.Mailbox, the poplib-like API over the control: what it returns
from Dovecot (every byte as served), its errors, a message the server cuts
short, and TLS with a private CA."""

import gc

import pytest

import popclient
from conftest import control_can_unload
from servers import Dovecot, ScriptedServer, Certificates

# Every byte value but NUL, CR and LF, in a body line; lines that start
# with a dot (stuffed by the server, unstuffed by the reader).
EIGHT_BIT = bytes(b for b in range(1, 256) if b not in (10, 13))
MESSAGES = [
    b"From: a@example.org\r\nSubject: =?utf-8?q?caf=C3=A9?= \xc3\xa9t\xc3\xa9\r\n\r\n" + EIGHT_BIT + b"\r\n",
    b"From: b@example.org\r\nSubject: dots\r\n\r\n.leading dot\r\n..two\r\n.\r\nafter\r\n",
    b"From: c@example.org\r\nSubject: large\r\n\r\n" + b"".join(b"line %05d \xe9\xff\r\n" % i for i in range(6000)),
]


@pytest.fixture(scope="module")
def certificates():
    made = Certificates()
    yield made
    made.remove()


@pytest.fixture(scope="module")
def dovecot(certificates):
    server = Dovecot(MESSAGES, certificates)
    yield server
    server.stop()


@pytest.fixture
def trust(monkeypatch, certificates, tmp_path):
    """Trusts the given CA file alone (the test CA by default)."""

    def set_ca(ca=certificates.ca):
        monkeypatch.setenv("SSL_CERT_FILE", ca)
        monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path / "no-such-directory"))

    set_ca()
    return set_ca


@pytest.fixture(autouse=True)
def no_control_left():
    yield
    gc.collect()
    assert control_can_unload(), "a Mailbox left its control behind"


def open_box(server, **settings):
    settings.setdefault("port", server.port)
    settings.setdefault("password", server.password)
    return popclient.Mailbox(server.address, server.user, **settings)


def test_the_mailbox_as_served(dovecot):
    with open_box(dovecot) as box:
        assert box.stat() == (len(MESSAGES), sum(len(m) for m in MESSAGES))
        listing = box.list()
        assert [(n, size) for n, size, _ in listing] == [(n, len(m)) for n, m in enumerate(MESSAGES, 1)]
        uids = [uid for _, _, uid in listing]
        assert len(set(uids)) == len(MESSAGES) and all(uids)
        assert box.uidl() == list(enumerate(uids, 1))
        assert box.list(2) == listing[1] and box.uidl(3) == uids[2]
        for n, message in enumerate(MESSAGES, 1):
            got = box.retr(n)
            assert type(got) is bytes and got == message, f"message {n}"
        assert list(box) == MESSAGES
        header = MESSAGES[0].split(b"\r\n\r\n")[0] + b"\r\n\r\n"
        assert box.top(1, 0) == header
        assert box.top(3, 2) == MESSAGES[2][: MESSAGES[2].index(b"line 00001") + len(b"line 00001 \xe9\xff\r\n")]


def test_deletions_apply_at_close_and_reset_undoes_them():
    server = Dovecot(MESSAGES)
    try:
        with open_box(server) as box:
            box.dele(1)
            assert list(box) == MESSAGES[1:]  # a deleted message is skipped
            box.rset()
            assert list(box) == MESSAGES
            box.dele(2)
        with open_box(server) as box:
            assert list(box) == [MESSAGES[0], MESSAGES[2]]
    finally:
        server.stop()


NO_MESSAGE = (26722, "Invalid message identifier specified")


# (what fails, the control's error, whether the server's refusal is in .response)
@pytest.mark.parametrize("action, error, refused", [
    pytest.param(lambda s: open_box(s, password="wrong"), (26720, "Unable to login to server"), True,
                 id="wrong-password"),
    pytest.param(lambda s: open_box(s).retr(99), NO_MESSAGE, True, id="retr-no-such-message"),
    pytest.param(lambda s: open_box(s).top(99, 1), NO_MESSAGE, True, id="top-no-such-message"),
    pytest.param(lambda s: open_box(s).dele(99), NO_MESSAGE, True, id="dele-no-such-message"),
    pytest.param(lambda s: open_box(s).list(99), NO_MESSAGE, True, id="list-no-such-message"),
    pytest.param(lambda s: open_box(s, port=1), (26710, "Unable to establish connection with server"), False,
                 id="no-server"),
])
def test_failures_raise_error(dovecot, action, error, refused):
    with pytest.raises(popclient.Error) as raised:
        action(dovecot)
    e = raised.value
    assert (e.code, e.text) == error
    if refused:
        assert e.response.startswith("-ERR ") and len(e.response) > 5 and "\r" not in e.response
        assert e.response in str(e)
    else:
        assert e.response == ""
    assert str(error[0]) in str(e) and error[1] in str(e)


def test_an_unregistered_control_raises_error_naming_the_registry(dovecot, monkeypatch, tmp_path):
    empty = tmp_path / "classes.reg"
    empty.write_text("")
    monkeypatch.setenv("POPCLIENT_CLASS_REGISTRY", str(empty))
    with pytest.raises(popclient.Error) as raised:
        open_box(dovecot)
    assert str(empty) in raised.value.text


def test_arguments_are_checked_before_anything_is_sent(dovecot):
    with pytest.raises(ValueError):
        open_box(dovecot, tls="ssl")
    with pytest.raises(TypeError):
        popclient.Mailbox(dovecot.address, dovecot.user)  # no password: none is looked up elsewhere
    with open_box(dovecot) as box:
        with pytest.raises(TypeError):
            box.retr("1")
    with pytest.raises(ValueError):
        box.stat()  # closed


def test_a_message_cut_by_the_server_raises():
    listing = b"+OK\r\n1 5000\r\n.\r\n"
    server = ScriptedServer({
        "USER": b"+OK\r\n", "PASS": b"+OK logged in\r\n", "STAT": b"+OK 1 5000\r\n", "LIST": listing,
        "RETR": (b"+OK 5000 octets\r\nFrom: a@example.org\r\n\r\nthe first line\r\nand half of", "close"),
    })
    try:
        box = popclient.Mailbox(server.address, "user", password="pw", port=server.port)
        with pytest.raises(popclient.Error) as raised:
            box.retr(1)
        assert raised.value.code == 26717
        assert raised.value.text == "Connection to server is closed"
        del box
    finally:
        server.stop()
    assert "RETR 1" in server.commands


def test_a_server_without_uidl_lists_no_unique_ids():
    server = ScriptedServer({
        "USER": b"+OK\r\n", "PASS": b"+OK\r\n", "STAT": b"+OK 2 300\r\n", "LIST": b"+OK\r\n1 100\r\n2 200\r\n.\r\n",
        "QUIT": b"+OK\r\n",
    })
    try:
        with popclient.Mailbox(server.address, "user", password="pw", port=server.port) as box:
            assert box.list() == [(1, 100, ""), (2, 200, "")]
            with pytest.raises(popclient.Error) as raised:
                box.uidl()
            assert (raised.value.code, raised.value.response) == (26728, "-ERR unknown command")
    finally:
        server.stop()
    assert server.commands[-1] == "QUIT"


@pytest.mark.parametrize("tls", ["starttls", "implicit"])
def test_tls_with_a_private_ca(dovecot, certificates, trust, tls):
    port = dovecot.port if tls == "starttls" else dovecot.tls_port
    with open_box(dovecot, tls=tls, port=port) as box:
        assert [box.retr(n) for n in range(1, len(MESSAGES) + 1)] == MESSAGES
    trust(certificates.other_ca)  # the server's CA is not trusted now
    with pytest.raises(popclient.Error) as raised:
        open_box(dovecot, tls=tls, port=port)
    assert raised.value.code == 26784


# ---- Many messages: pipelined when the server offers PIPELINING ----

def served(message):
    """A message as a server sends it after "+OK": dot-stuffed, terminated."""
    stuffed = b"".join(b"." + line if line.startswith(b".") else line for line in message.splitlines(True))
    return b"+OK\r\n" + stuffed + b".\r\n"


WITH_PIPELINING = b"+OK\r\nUSER\r\nPIPELINING\r\nUIDL\r\n.\r\n"
WITHOUT_PIPELINING = b"+OK\r\nUSER\r\nUIDL\r\n.\r\n"


def scripted(capa, **answers):
    """A logged-in scripted mailbox of the three MESSAGES, with CAPA as given
    (None: refused) and answers for whole command lines."""
    script = {
        "USER": b"+OK\r\n", "PASS": b"+OK\r\n", "STAT": b"+OK 3 300\r\n", "QUIT": b"+OK\r\n",
        "LIST": b"+OK\r\n1 100\r\n2 100\r\n3 100\r\n.\r\n",
    }
    if capa is not None:
        script["CAPA"] = capa
    for n, m in enumerate(MESSAGES, 1):
        script[f"RETR {n}"] = served(m)
    script.update({line.replace("_", " "): answer for line, answer in answers.items()})
    server = ScriptedServer(script)
    return server, popclient.Mailbox(server.address, "user", password="pw", port=server.port)


# (CAPA's answer, whether RETR commands go out ahead of their replies)
SERVERS = [
    pytest.param(WITH_PIPELINING, True, id="pipelining"),
    pytest.param(WITHOUT_PIPELINING, False, id="no-pipelining"),
    pytest.param(None, False, id="no-capa"),
]


@pytest.mark.parametrize("capa, pipelined", SERVERS)
def test_many_messages_come_whole_and_a_refused_one_raises_in_its_turn(capa, pipelined):
    server, box = scripted(capa, RETR_2=b"-ERR no such message\r\n")
    try:
        with box:
            assert list(box.retr_many([1, 3])) == [MESSAGES[0], MESSAGES[2]]
            got = []
            before = len(server.commands)
            with pytest.raises(popclient.Error) as raised:
                for data in box.retr_many([1, 2, 3]):
                    got.append(data)
            assert got == [MESSAGES[0]], "the message before it, as served"
            assert (raised.value.code, raised.value.response) == (26722, "-ERR no such message")
            # Pipelined, "RETR 3" was out before the refusal was read.
            assert ("RETR 3" in server.commands[before:]) == pipelined, server.commands
            assert box.retr(3) == MESSAGES[2], "the mailbox goes on"
    finally:
        server.stop()
    assert server.commands.count("CAPA") == 1, "asked once"
    assert server.commands[-1] == "QUIT"


@pytest.mark.parametrize("answer", [
    pytest.param((b"", "close"), id="between-replies"),
    pytest.param((b"+OK\r\nFrom: b@example.org\r\n\r\nhalf of", "close"), id="inside-data"),
])
def test_a_close_mid_window_raises_the_controls_code(answer):
    server, box = scripted(WITH_PIPELINING, RETR_2=answer)
    try:
        got = []
        with pytest.raises(popclient.Error) as raised:
            for data in box.retr_many([1, 2, 3]):
                got.append(data)
        assert got == [MESSAGES[0]]
        assert (raised.value.code, raised.value.text) == (26717, "Connection to server is closed")
        with pytest.raises(popclient.Error) as later:
            box.retr(3)
        assert later.value.code == 26717
        box.close()
    finally:
        server.stop()
    assert "QUIT" not in server.commands


# Settling keeps the replies in flight (all of them, or one: the rest are
# dropped and asked again).
@pytest.mark.parametrize("kept", [pytest.param(None, id="all-kept"), pytest.param(1, id="one-kept")])
def test_calls_between_two_messages_of_a_pipelined_iteration(monkeypatch, kept):
    if kept is not None:
        monkeypatch.setattr(popclient.mailbox, "_SETTLE_BYTES", kept)
    server = Dovecot(MESSAGES)
    try:
        with open_box(server) as box:
            got = []
            for n, data in enumerate(box, 1):
                got.append(data)
                box.dele(n)  # with replies in flight: they are read first, none lost
                assert box.stat()[0] == len(MESSAGES) - n
            assert got == MESSAGES
            box.rset()
            stopped = box.retr_many([1, 2, 3])
            assert next(stopped) == MESSAGES[0]
            assert box.list(2)[1] == len(MESSAGES[1]), "a retrieval left half-way"
            box.dele(1)
            assert next(stopped) == MESSAGES[1], "it goes on from the replies read"
            again = box.retr_many([2, 3])
            assert next(again) == MESSAGES[1]
        with pytest.raises(ValueError):
            next(again)  # closed with a message to go
        with open_box(server) as box:
            assert list(box) == MESSAGES[1:], "a close with replies in flight still sends QUIT"
    finally:
        server.stop()
