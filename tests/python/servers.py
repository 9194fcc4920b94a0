"""POP3 servers for the Python host's tests, on loopback only: a private
Dovecot (its own configuration, state and Maildir in a temporary directory;
with TLS, STLS on its port and implicit TLS on a second one), the project's
demo server (`popctl demo --serve`), and a scripted server in a thread for
answers no real server gives. All stop by themselves after a fixed lifetime,
and with the test process."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

DOVECOT = "/usr/sbin/dovecot"
DOVECOT_USER = "tester"
DOVECOT_PASSWORD = "secret-Pa55"
LIFETIME_SECONDS = "300"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_listening(process, address, port, why):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{why} exited at start")
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.025)
    raise RuntimeError(f"{why} did not listen on port {port}")


def child_env(base=None):
    """The environment (os.environ by default) for a program the tests start:
    the sanitizer runtimes preloaded into the interpreter are not its own."""
    env = dict(os.environ if base is None else base)
    env.pop("LD_PRELOAD", None)
    return env


def _stop(process, kill):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            kill()
            process.wait()


def _die_with_parent():
    # The server's processes go when the test process goes, even on a crash.
    import ctypes

    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    os.setpgid(0, 0)


class Certificates:
    """A test CA and a server certificate it signed for localhost and
    127.0.0.1, made with the openssl command line in a temporary directory
    (ca, certificate, key: file names); another CA, "other_ca", signed
    nothing the servers use."""

    def __init__(self):
        if shutil.which("openssl") is None:
            raise RuntimeError("the openssl program is not installed")
        self.directory = tempfile.mkdtemp(prefix="poptls.")
        os.chmod(self.directory, 0o755)  # Dovecot's login processes read the key
        new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        ca_extensions = ["-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
        for name in ("ca", "other-ca"):
            self._run(["openssl", "req", "-x509", *new_key, "-keyout", f"{name}.key", "-out", f"{name}.crt",
                       "-days", "30", "-subj", f"/O=Pop Test/CN=Pop Test {name}", *ca_extensions])
        with open(os.path.join(self.directory, "server.ext"), "w") as f:
            f.write("basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\nextendedKeyUsage = serverAuth\n"
                    "subjectAltName = DNS:localhost,IP:127.0.0.1\n")
        self._run(["openssl", "req", "-new", *new_key, "-keyout", "server.key", "-out", "server.csr",
                   "-subj", "/O=Pop Test/CN=localhost"])
        self._run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                   "-CAcreateserial", "-days", "30", "-extfile", "server.ext", "-out", "server.crt"])
        os.chmod(os.path.join(self.directory, "server.key"), 0o644)
        self.ca = os.path.join(self.directory, "ca.crt")
        self.other_ca = os.path.join(self.directory, "other-ca.crt")
        self.certificate = os.path.join(self.directory, "server.crt")
        self.key = os.path.join(self.directory, "server.key")

    def _run(self, command):
        run = subprocess.run(command, cwd=self.directory, capture_output=True, text=True, env=child_env())
        if run.returncode != 0:
            raise RuntimeError(f"openssl failed: {' '.join(command)}: {run.stderr}")

    def remove(self):
        shutil.rmtree(self.directory, ignore_errors=True)


class Dovecot:
    """Serves the given messages (message 1 first) to DOVECOT_USER; with
    certificates (Certificates), STLS on port and implicit TLS on
    tls_port."""

    def __init__(self, messages, certificates=None):
        if not os.path.exists(DOVECOT):
            raise RuntimeError("Dovecot is not installed; install dovecot-pop3d (scripts/install-deps.sh)")
        self.directory = tempfile.mkdtemp(prefix="popdovecot.")
        os.chmod(self.directory, 0o755)  # the login and mail processes reach it
        self.port = free_port()
        self.tls_port = free_port() if certificates is not None else None
        self.address = "127.0.0.1"
        self._write_files(messages, certificates)
        conf = os.path.join(self.directory, "dovecot.conf")
        log = open(os.path.join(self.directory, "start.log"), "wb")
        self.process = subprocess.Popen(
            ["timeout", "-s", "TERM", LIFETIME_SECONDS, DOVECOT, "-F", "-c", conf],
            stdout=log, stderr=log, preexec_fn=_die_with_parent, env=child_env())
        log.close()
        try:
            _wait_listening(self.process, self.address, self.port, "dovecot")
            if self.tls_port is not None:
                _wait_listening(self.process, self.address, self.tls_port, "dovecot (implicit TLS)")
        except RuntimeError:
            self.stop()
            raise

    def _write_files(self, messages, certificates):
        d = self.directory
        uid, gid = os.getuid(), os.getgid()
        service_user = pwd.getpwuid(uid).pw_name
        login_user = service_user
        if uid == 0:
            # Dovecot refuses uid 0 for mail: the package's unprivileged user owns it.
            try:
                internal = pwd.getpwnam("dovecot")
            except KeyError:
                internal = pwd.getpwnam("nobody")
            uid, gid, service_user = internal.pw_uid, internal.pw_gid, internal.pw_name
            try:
                login_user = pwd.getpwnam("dovenull").pw_name
            except KeyError:
                login_user = service_user
        for sub in ("state", "mail/Maildir/cur", "mail/Maildir/new", "mail/Maildir/tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        for i, message in enumerate(messages):
            # Names sort in message order, and Dovecot numbers new mail by name.
            name = f"{1000000000 + i}.M{i}P1.fixture"
            with open(os.path.join(d, "mail/Maildir/new", name), "wb") as f:
                f.write(message)
        for root, dirs, files in os.walk(os.path.join(d, "mail")):
            for entry in dirs + files:
                os.lchown(os.path.join(root, entry), uid, gid)
        os.chown(os.path.join(d, "mail"), uid, gid)
        with open(os.path.join(d, "passwd"), "w") as f:
            f.write(f"{DOVECOT_USER}:{{PLAIN}}{DOVECOT_PASSWORD}:{uid}:{gid}::{d}/mail::\n")
        os.chmod(os.path.join(d, "passwd"), 0o644)
        with open(os.path.join(d, "dovecot.conf"), "w") as f:
            f.write(f"""base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
instance_name = poptest-{self.port}
protocols = pop3
listen = 127.0.0.1
{self._tls_settings(certificates)}
disable_plaintext_auth = no
auth_mechanisms = plain apop
default_login_user = {login_user}
default_internal_user = {service_user}
first_valid_uid = {min(uid, 500)}
mail_location = maildir:{d}/mail/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {d}/passwd
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {self.port}
  }}
}}
service anvil {{
  chroot =
}}
""")

    def _tls_settings(self, certificates):
        if certificates is None:
            return "ssl = no"
        return f"""ssl = yes
ssl_cert = <{certificates.certificate}
ssl_key = <{certificates.key}
ssl_min_protocol = TLSv1.2
service pop3-login {{
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {self.tls_port}
    ssl = yes
  }}
}}"""

    @property
    def user(self):
        return DOVECOT_USER

    @property
    def password(self):
        return DOVECOT_PASSWORD

    def stop(self):
        _stop(self.process, lambda: os.killpg(self.process.pid, signal.SIGKILL))
        shutil.rmtree(self.directory, ignore_errors=True)


class DemoServer:
    """The project's demo server with its sample mailbox (or a folder of .eml
    files), on a random loopback address."""

    def __init__(self, popctl, mailbox=None):
        command = [popctl, "demo", "--serve", "--lifetime", LIFETIME_SECONDS]
        if mailbox is not None:
            command += ["--mailbox", mailbox]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=_die_with_parent, env=child_env(), text=True)
        self.info = {}
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line == "ready":
                break
            key, _, value = line.partition(" ")
            self.info[key] = value
        else:
            raise RuntimeError("the demo server did not start: " + self.process.stderr.read())
        self.address = self.info["address"]
        self.port = int(self.info["port"])
        self.user = self.info["user"]
        self.password = self.info["password"]
        self.messages = int(self.info["messages"])
        self.mailbox = self.info["mailbox"]

    def stop(self):
        _stop(self.process, self.process.kill)
        self.process.stdout.close()
        self.process.stderr.close()


class ScriptedServer:
    """A POP3 server in a thread for one session: a greeting, then for each
    command the answer that answers maps the whole line or else its first
    word to (bytes), "-ERR" for others. An answer given as (bytes, "close") closes the connection
    after sending, as a server cut off in the middle of a message does."""

    def __init__(self, answers, greeting=b"+OK scripted\r\n"):
        self.answers = answers
        self.greeting = greeting
        self.commands = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self._listener.settimeout(int(LIFETIME_SECONDS))
        self.address, self.port = self._listener.getsockname()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            connection, _ = self._listener.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(int(LIFETIME_SECONDS))
            connection.sendall(self.greeting)
            pending = b""
            while True:
                try:
                    data = connection.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                pending += data
                while b"\r\n" in pending:
                    line, pending = pending.split(b"\r\n", 1)
                    self.commands.append(line.decode("latin-1"))
                    word = line.split(b" ", 1)[0].upper().decode("latin-1")
                    answer = self.answers.get(line.decode("latin-1"))
                    if answer is None:
                        answer = self.answers.get(word, b"-ERR unknown command\r\n")
                    close = isinstance(answer, tuple)
                    connection.sendall(answer[0] if close else answer)
                    if close:
                        connection.shutdown(socket.SHUT_RDWR)
                        return

    def stop(self):
        self._listener.close()
        self._thread.join(5)
