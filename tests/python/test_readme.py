"""Each Python example of the README, run as written (its settings from the
environment) against Dovecot: plain, STLS and implicit TLS with a private
CA, the event-driven one over implicit TLS."""

import os
import re
import subprocess
import sys

import pytest

import popclient
from servers import Dovecot

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MESSAGES = [
    b"From: a@example.org\r\nSubject: first\r\n\r\nHello \xe9\xff.\r\n",
    b"From: b@example.org\r\nSubject: dots\r\n\r\n.leading dot\r\n.\r\nafter\r\n",
]


def python_examples():
    text = open(os.path.join(SOURCE_DIR, "README.md")).read()
    section = re.search(r"^## Scripting the control from Python\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert section, "the README has no Python section"
    return re.findall(r"```python\n(.*?)```", section.group(1), re.S)


@pytest.fixture(scope="module")
def dovecot(certificates):
    server = Dovecot(MESSAGES, certificates)
    yield server
    server.stop()


def uids(server):
    with popclient.Mailbox(server.address, server.user, password=server.password, port=server.port) as box:
        return [uid for _, _, uid in box.list()]


def fetched(server, directory):
    assert sorted(os.listdir(directory)) == [f"message-{n}.eml" for n in range(1, len(MESSAGES) + 1)]
    for n, message in enumerate(MESSAGES, 1):
        assert (directory / f"message-{n}.eml").read_bytes() == message


def saved_by_uid(server, directory):
    for uid, message in zip(uids(server), MESSAGES):
        assert (directory / f"{uid}.eml").read_bytes() == message


def nothing_written(server, directory):
    assert os.listdir(directory) == []


TOTAL = sum(len(m) for m in MESSAGES)
# The README's Python examples in order: (name, what it prints, what it leaves).
EXAMPLES = [
    ("fetch-script", "", fetched),
    ("mailbox", f"{len(MESSAGES)} messages, {TOTAL} bytes\n", saved_by_uid),
    ("tls-recipe", f"STLS: ({len(MESSAGES)}, {TOTAL})\nimplicit TLS: ({len(MESSAGES)}, {TOTAL})\n", nothing_written),
    ("event-driven-implicit-tls", f"logged in, {len(MESSAGES)} messages\n", nothing_written),
]


def test_every_example_is_run():
    assert len(python_examples()) == len(EXAMPLES), "an example of the README has no run in this test"


@pytest.mark.parametrize("index, output, leaves", [(i, e[1], e[2]) for i, e in enumerate(EXAMPLES)],
                         ids=[e[0] for e in EXAMPLES])
def test_the_readme_example_runs_as_written(dovecot, certificates, tmp_path, index, output, leaves):
    script = python_examples()[index]
    package_root = os.path.dirname(os.path.dirname(popclient.__file__))
    env = dict(os.environ, PYTHONPATH=package_root, POP_HOST=dovecot.address, POP_PORT=str(dovecot.port),
               POP_TLS_PORT=str(dovecot.tls_port), POP_USER=dovecot.user, POP_PASSWORD=dovecot.password,
               POP_CA_FILE=certificates.ca, SSL_CERT_FILE=certificates.ca,
               SSL_CERT_DIR=str(tmp_path / "no-such-directory"))
    out = tmp_path / "out"
    out.mkdir()
    run = subprocess.run([sys.executable, "-c", script], cwd=out, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == output
    leaves(dovecot, out)
