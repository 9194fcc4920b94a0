"""Credentials given to the control from Python: no copy made on the way (the
extension, the automation strings, the control, the library) is left in the
process's memory once the control is released, and a text that a zero would
cut is refused."""

import os
import secrets
import subprocess
import sys

import pytest

import popclient
from conftest import BIN_DIR, PROGID
from servers import DemoServer

INVALID_PROPERTY_VALUE = 0x800A0000 + 380

# Runs in a process of its own, so that the test reads its memory from
# outside and adds no copy of the password to it. It builds the password
# from its reversed text (the only form on its command line), hands it to a
# control, releases the control and then tells where its own str keeps the
# text: the caller's object, which is the caller's to drop.
HOST_SCRIPT = r"""
import gc
import sys

import popclient

address, port, user, reversed_password, steps = sys.argv[1:6]
password = reversed_password[::-1]
pop = popclient.Dispatch("Vantrel.PopClientCtrl.1")
pop.HostAddress, pop.RemoteService, pop.Username = address, port, user
pop.Password = password
if steps == "refused":
    assert pop.Connect() == 26720  # the PASS line went out all the same
elif steps == "connect":
    assert pop.Connect() == 0, pop.LastError
    assert pop.MessageCount > 0
    assert pop.Disconnect() == 0
del pop
gc.collect()
print(id(password) + sys.getsizeof(password) - len(password) - 1, flush=True)
sys.stdin.readline()
"""

CHUNK = 1 << 20
# Larger writable mappings are reservations (a sanitizer's shadow), not data.
LARGEST_REGION = 1 << 30


@pytest.fixture(scope="module")
def demo():
    server = DemoServer(os.path.join(BIN_DIR, "popctl"))
    yield server
    server.stop()


def writable_regions(pid):
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if fields[1].startswith("rw") and end - start <= LARGEST_REGION:
                yield start, end


def find_copies(pid, patterns):
    """Addresses of every occurrence of each pattern in the process's
    writable memory, by name."""
    found = {name: set() for name in patterns}
    longest = max(len(p) for p in patterns.values())
    try:
        memory = os.open(f"/proc/{pid}/mem", os.O_RDONLY)
    except PermissionError:
        pytest.skip("this machine's ptrace policy does not let a parent read its child's memory")
    try:
        for start, end in writable_regions(pid):
            tail = b""
            at = start
            while at < end:
                size = min(CHUNK, end - at)
                try:
                    data = os.pread(memory, size, at)
                except OSError:  # a page that cannot be read
                    data = b""
                block = tail + data
                base = at - len(tail)
                for name, pattern in patterns.items():
                    hit = block.find(pattern)
                    while hit >= 0:
                        found[name].add(base + hit)
                        hit = block.find(pattern, hit + 1)
                tail = block[-(longest - 1):] if data else b""
                at += size
    finally:
        os.close(memory)
    return found


# A long password of the test's own where the server's is not needed. The
# scan looks for the password's second half: a freed block's first bytes
# go to the allocator's own links, so a copy left in freed memory has lost
# its beginning.
@pytest.mark.parametrize("steps", ["set", "refused", "connect"],
                         ids=["set-and-released", "refused-login-released", "connect-disconnect-released"])
def test_no_copy_of_the_password_is_left_after_release(demo, steps):
    password = demo.password if steps == "connect" else secrets.token_urlsafe(48)
    assert len(password) >= 12 and password[::-1] not in password
    host = subprocess.Popen([sys.executable, "-c", HOST_SCRIPT, demo.address, str(demo.port), demo.user,
                             password[::-1], steps], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = host.stdout.readline()
        assert line.strip().isdigit(), host.communicate(timeout=30)[1]
        tail = password[len(password) // 2:]
        own = int(line) + len(password) // 2  # where the host's own text holds the tail
        found = find_copies(host.pid, {"plain": tail.encode(), "utf-16": tail.encode("utf-16-le")})
    finally:
        host.stdin.close()
        host.wait(timeout=30)
    assert own in found["plain"], "the scan does not see the host's own text"
    assert found["plain"] - {own} == set(), "plain copies left"
    assert found["utf-16"] == set(), "UTF-16 copies left"


def test_a_zero_inside_a_credential_is_refused():
    pop = popclient.Dispatch(PROGID)
    pop.Username, pop.Password, pop.NewPassword = "ann", "pw", "pw2"
    for name in ("Username", "Password", "NewPassword"):
        with pytest.raises(popclient.ComError) as refused:
            setattr(pop, name, "ab\0cd")
        assert refused.value.code == INVALID_PROPERTY_VALUE, name
    assert (pop.Username, pop.Password, pop.NewPassword) == ("ann", "pw", "pw2"), "nothing changed"
    with pytest.raises(popclient.ComError) as refused:
        pop.ChangePassword("pw", "new\0pw")
    assert refused.value.code == INVALID_PROPERTY_VALUE
