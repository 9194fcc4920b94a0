#!/usr/bin/python3
"""popclient.Mailbox beside poplib and popctl: 2,000 messages of 8 KiB from
a private Dovecot, plain, STLS and implicit TLS, each client a process of
its own writing every message into a file (on /dev/shm when it exists),
its output checked byte for byte before its time counts.

    /usr/bin/python3 bench/python_mailbox.py BUILD_DIR [--runs N] [--modes M,...] [--clients C,...]

Rounds run every client once, in turn, so a drift of the shared machine
meets them alike; round 0 warms Dovecot and is not counted. Prints the
medians of wall time and CPU (user + system), the ratios, PASS/FAIL
against the goals (Mailbox no slower than poplib in wall time and CPU,
within 1.5 times popctl's wall time; the control driven from Python, by
StoreMessage no slower than poplib in wall time, by GetMessage with
ReadBytes in its line mode no slower in wall time and CPU) and the
machine's load at the start and the end. "Mailbox" reads
with retr_many (pipelined), "Mailbox retr" one message at a time, "poplib 3 commands" sends what
the control sends for a retrieval ("LIST n", "UIDL n", "RETR n" in one
write). --modes (plain, STLS, implicit) and
--clients (names as printed; poplib always runs, the goals' measure)
run a part, e.g. --modes plain --clients "control ReadBytes".
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "python"))
from servers import Certificates, Dovecot, child_env  # noqa: E402 (the tests' servers)

COUNT = 2000
SIZE = 8192
MODES = [("plain", None), ("STLS", "starttls"), ("implicit TLS", "implicit")]


def message(number):
    """As bench_client_comparison makes them: CR LF lines, one in twenty
    starting with a dot, SIZE bytes."""
    m = f"Subject: message {number}\r\nFrom: bench@example.org\r\n\r\n".encode()
    lines = []
    i = 0
    while len(m) + sum(len(x) for x in lines) + 80 < SIZE:
        dot = "." if i % 20 == 7 else ""
        lines.append(f"{dot}{number:06d}-{i:06d} the quick brown fox jumps over the lazy dog 0123456789\r\n".encode())
        i += 1
    m += b"".join(lines)
    return m + b"z" * (SIZE - 2 - len(m)) + b"\r\n"


# retr_many: a window of "RETR" in flight through the control's pipeline
# members (Dovecot offers PIPELINING); "Mailbox retr" asks one at a time.
MAILBOX = """
import os, sys, popclient
host, port, tls, out = sys.argv[1], int(sys.argv[2]), sys.argv[3] or None, sys.argv[4]
with popclient.Mailbox(host, os.environ["POP_USER"], password=os.environ["POP_PASSWORD"], tls=tls, port=port) as box:
    count, _ = box.stat()
    for n, data in enumerate(box.retr_many(range(1, count + 1)), 1):
        with open(os.path.join(out, str(n)), "wb") as f:
            f.write(data)
"""

MAILBOX_RETR = """
import os, sys, popclient
host, port, tls, out = sys.argv[1], int(sys.argv[2]), sys.argv[3] or None, sys.argv[4]
with popclient.Mailbox(host, os.environ["POP_USER"], password=os.environ["POP_PASSWORD"], tls=tls, port=port) as box:
    count, _ = box.stat()
    for n in range(1, count + 1):
        with open(os.path.join(out, str(n)), "wb") as f:
            f.write(box.retr(n))
"""

# The control itself, as a script host drives it: logged in, 8-bit data,
# the line mode left as the control starts (one line a read).
CONTROL = """
import os, sys, popclient
host, port, tls, out = sys.argv[1], int(sys.argv[2]), sys.argv[3] or None, sys.argv[4]
pop = popclient.Dispatch("Vantrel.PopClientCtrl.1")
pop.Binary = True
pop.Timeout = 60
pop.HostName, pop.RemoteService = host, str(port)
pop.SecurityOptions = {None: 0, "starttls": 0x1000, "implicit": 0x3000}[tls]
pop.Username, pop.Password = os.environ["POP_USER"], os.environ["POP_PASSWORD"]
if pop.Connect() != 0:
    sys.exit(f"connect: {pop.LastError}")
count = int(pop.MessageCount64)
"""

STORE = CONTROL + """
for n in range(1, count + 1):
    if pop.StoreMessage(n, os.path.join(out, str(n))) != 0:
        sys.exit(f"store {n}: {pop.LastError}")
pop.Disconnect()
"""

READ_BYTES = CONTROL + """
buffer = bytearray(32767)
for n in range(1, count + 1):
    if pop.GetMessage(n) != 0:
        sys.exit(f"get {n}: {pop.LastError}")
    parts = []
    while True:
        got = pop.ReadBytes(buffer)
        if got <= 0:
            break
        parts.append(buffer[:got])
    if got < 0:
        sys.exit(f"read {n}: {pop.LastError}")
    with open(os.path.join(out, str(n)), "wb") as f:
        f.write(b"".join(parts))
pop.Disconnect()
"""

POPLIB = """
import os, poplib, ssl, sys
host, port, tls, out = sys.argv[1], int(sys.argv[2]), sys.argv[3] or None, sys.argv[4]
context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"]) if tls else None
pop = poplib.POP3_SSL(host, port, context=context) if tls == "implicit" else poplib.POP3(host, port)
if tls == "starttls":
    pop.stls(context)
pop.user(os.environ["POP_USER"])
pop.pass_(os.environ["POP_PASSWORD"])
count, _ = pop.stat()
for n in range(1, count + 1):
    with open(os.path.join(out, str(n)), "wb") as f:
        f.write(b"\\r\\n".join(pop.retr(n)[1]) + b"\\r\\n")
pop.quit()
"""

# poplib sending what the control sends for a retrieval: "LIST n", "UIDL n"
# and "RETR n" in one write (the control reports the size and the id), to
# tell the server's part in the control rows from the client's.
POPLIB_THREE = POPLIB.replace("""for n in range(1, count + 1):
    with open(os.path.join(out, str(n)), "wb") as f:
        f.write(b"\\r\\n".join(pop.retr(n)[1]) + b"\\r\\n")""", """for n in range(1, count + 1):
    pop.sock.sendall(f"LIST {n}\\r\\nUIDL {n}\\r\\nRETR {n}\\r\\n".encode())
    pop._getresp()
    pop._getresp()
    with open(os.path.join(out, str(n)), "wb") as f:
        f.write(b"\\r\\n".join(pop._getlongresp()[1]) + b"\\r\\n")""")
assert POPLIB_THREE != POPLIB


def run(argv, env):
    """(wall seconds, CPU seconds) of one client process, or an error text."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if process.returncode != 0:
        return f"exit {process.returncode}: {errors.strip()[-300:]}"
    return wall, usage.ru_utime + usage.ru_stime


def outputs(directory):
    """The messages' contents, sorted (popctl names its files its own way
    and keeps its state in a dot file)."""
    found = []
    for root, _, files in os.walk(directory):
        for name in files:
            if name.startswith("."):
                continue
            with open(os.path.join(root, name), "rb") as f:
                found.append(f.read())
    return sorted(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="the build directory (bin/ and python/ in it)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--modes", help="a comma-separated part of: plain, STLS, implicit")
    parser.add_argument("--clients", help="a comma-separated part of the clients (poplib always runs)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    popctl = os.path.join(build, "bin", "popctl")
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root = tempfile.mkdtemp(prefix="popclient-pybench.", dir=base)
    certificates = Certificates()
    registry = os.path.join(root, "classes.reg")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), POPCLIENT_CLASS_REGISTRY=registry,
               SSL_CERT_FILE=certificates.ca, SSL_CERT_DIR=os.path.join(root, "no-such-directory"))
    subprocess.run([os.path.join(build, "bin", "regsvr"), "-s", os.path.join(build, "bin", "libpopclientctrl.so")],
                   check=True, env=child_env(env))
    password_file = os.path.join(root, "password")
    messages = [message(n) for n in range(1, COUNT + 1)]
    expected = sorted(messages)
    server = Dovecot(messages, certificates)
    env.update(POP_USER=server.user, POP_PASSWORD=server.password)
    with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(server.password + "\n")
    with open("/proc/loadavg") as f:
        load = f.read().strip()
    print(f"Mailbox beside poplib and popctl: {COUNT:,} messages of {SIZE // 1024} KiB, median of {args.runs} rounds;"
          f" load {load}; output in {root}")

    def clients(mode, tls):
        port = server.tls_port if tls == "implicit" else server.port
        python = [sys.executable, "-c"]
        tail = [server.address, str(port), tls or ""]
        flag = {None: "--tls=none", "starttls": "--tls=starttls", "implicit": "--tls=implicit"}[tls]
        pop = [popctl, "--host", server.address, "--port", str(port), "--user", server.user,
               "--password-file", password_file, flag, "-q", "fetch"]
        return {
            "Mailbox": lambda out: python + [MAILBOX] + tail + [out],
            "Mailbox retr": lambda out: python + [MAILBOX_RETR] + tail + [out],
            "poplib": lambda out: python + [POPLIB] + tail + [out],
            "poplib 3 commands": lambda out: python + [POPLIB_THREE] + tail + [out],
            "popctl": lambda out: pop + ["--dir", out],
            "popctl --no-pipelining": lambda out: pop + ["--no-pipelining", "--dir", out],
            "control StoreMessage": lambda out: python + [STORE] + tail + [out],
            "control ReadBytes": lambda out: python + [READ_BYTES] + tail + [out],
        }

    # What any script pays before its first call: the interpreter's start
    # (with the machine's site hooks) and the package's import.
    for label, code in (("python3 start", "pass"), ("python3 import popclient", "import popclient")):
        figures = [run([sys.executable, "-c", code], env) for _ in range(args.runs + 1)][1:]
        print(f"  {label:24} wall {statistics.median(w for w, _ in figures):6.3f} s"
              f"   CPU {statistics.median(c for _, c in figures):6.3f} s")

    def selected(name):
        return not args.clients or name == "poplib" or name in args.clients.split(",")

    goals = []
    try:
        modes = [(m, t) for m, t in MODES if not args.modes or m.split()[0] in args.modes.split(",")]
        for mode, tls in modes:
            samples = {}
            failures = {}
            for round_number in range(args.runs + 1):
                for name, argv in clients(mode, tls).items():
                    if not selected(name):
                        continue
                    out = os.path.join(root, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    figures = run(argv(out), child_env(env) if name.startswith("popctl") else env)
                    if not isinstance(figures, str) and outputs(out) != expected:
                        figures = "its output is not the mailbox, byte for byte"
                    shutil.rmtree(out, ignore_errors=True)
                    if isinstance(figures, str):
                        failures[name] = figures
                    elif round_number > 0:
                        samples.setdefault(name, []).append(figures)
            print(f"\n{mode}:")
            medians = {}
            for name, figures in samples.items():
                wall = statistics.median(w for w, _ in figures)
                cpu = statistics.median(c for _, c in figures)
                medians[name] = (wall, cpu)
                print(f"  {name:24} wall {wall:6.3f} s   CPU {cpu:6.3f} s")
            for name, why in failures.items():
                print(f"  {name:24} FAILED: {why}")
            if all(n in medians for n in ("Mailbox", "poplib", "popctl")):
                (mw, mc), (pw, pc), (cw, _) = medians["Mailbox"], medians["poplib"], medians["popctl"]
                line = f"  Mailbox/poplib: wall {mw / pw:.2f}, CPU {mc / pc:.2f}; Mailbox/popctl: wall {mw / cw:.2f}"
                if "popctl --no-pipelining" in medians:  # one command at a time, as the control sends them
                    line += f", /popctl --no-pipelining: wall {mw / medians['popctl --no-pipelining'][0]:.2f}"
                print(line)
                goals.append(f"{'PASS' if mw <= pw else 'FAIL'} {mode}: Mailbox wall {mw:.3f} s <= poplib {pw:.3f} s")
                goals.append(f"{'PASS' if mc <= pc else 'FAIL'} {mode}: Mailbox CPU {mc:.3f} s <= poplib {pc:.3f} s")
                goals.append(f"{'PASS' if mw <= 1.5 * cw else 'FAIL'} {mode}: Mailbox wall {mw:.3f} s <= 1.5 x popctl "
                             f"{cw:.3f} s")
            elif all(selected(n) for n in ("Mailbox", "popctl")):
                goals.append(f"FAIL {mode}: a client failed")
            # The control driven from Python: StoreMessage no slower than
            # poplib in wall time, GetMessage with ReadBytes in wall time
            # and CPU.
            if "poplib" in medians:
                pw, pc = medians["poplib"]
                if "poplib 3 commands" in medians:
                    w, c = medians["poplib 3 commands"]
                    print(f"  poplib 3 commands/poplib: wall {w / pw:.2f}, CPU {c / pc:.2f}"
                          f" (the server's part in the control rows)")
                for name, with_cpu in (("control StoreMessage", False), ("control ReadBytes", True)):
                    if not selected(name):
                        continue
                    if name not in medians:
                        goals.append(f"FAIL {mode}: {name} failed")
                        continue
                    w, c = medians[name]
                    print(f"  {name}/poplib: wall {w / pw:.2f}, CPU {c / pc:.2f}")
                    goals.append(f"{'PASS' if w <= pw else 'FAIL'} {mode}: {name} wall {w:.3f} s <= 1.0 x poplib {pw:.3f} s")
                    if with_cpu:
                        goals.append(f"{'PASS' if c <= pc else 'FAIL'} {mode}: {name} CPU {c:.3f} s <= 1.0 x poplib "
                                     f"{pc:.3f} s")
    finally:
        server.stop()
        certificates.remove()
        shutil.rmtree(root, ignore_errors=True)
    with open("/proc/loadavg") as f:
        print(f"\nGoals (load at the end {f.read().strip()}):")
    for line in goals:
        print(f"  {line}")
    return 0 if all(line.startswith("PASS") for line in goals) else 1


if __name__ == "__main__":
    sys.exit(main())
