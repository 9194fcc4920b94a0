"""A mailbox in the manner of poplib, over the POP3 control's public members
only (the control is driven as any script host drives it):

    with popclient.Mailbox(host, user, password=secret, tls="starttls") as box:
        count, size = box.stat()
        for number, size, uid in box.list():
            data = box.retr(number)      # bytes, all 8 bits as the server sent them
        for data in box:                 # every message; pipelined when the server can
            ...

Every failure raises popclient.Error.
"""

PROGID = "Vantrel.PopClientCtrl.1"

# The control's SecurityOptions bits.
_SECURE = 0x1000
_IMPLICIT = 0x2000
_TLS_MODES = {None: 0, "starttls": _SECURE, "implicit": _SECURE | _IMPLICIT}
_DEFAULT_PORTS = {None: 110, "starttls": 110, "implicit": 995}

# The control's error numbers this module raises itself, with the control's texts.
_CLOSED = 26717
_READ_FAILED = 26713
_BAD_MESSAGE = 26722
_BAD_COMMAND = 26728
_TEXTS = {
    _CLOSED: "Connection to server is closed",
    _READ_FAILED: "Failed to read data from server",
    _BAD_MESSAGE: "Invalid message identifier specified",
    _BAD_COMMAND: "Invalid command specified",
}
_CONTROL_ERROR_BASE = 0x800A0000

# ReadBytes takes a 16-bit length: the largest buffer one read fills.
_READ_SIZE = 32767

# "RETR" commands in flight in a pipelined retrieval (the library's largest
# window; it also keeps the lines in flight under 2,048 bytes).
_WINDOW = 128
# The data a settled retrieval keeps in memory; the replies in flight past
# it are dropped and their messages asked again.
_SETTLE_BYTES = 16 << 20


class Error(Exception):
    """A mailbox operation failed: code is the control's error number (such
    as 26722), text its description, response the server's last reply
    ("-ERR ..."), empty when the server did not answer."""

    def __init__(self, code, text, response=""):
        super().__init__(code, text, response)
        self.code = code
        self.text = text
        self.response = response

    def __str__(self):
        text = f"{self.text} (error {self.code})"
        if self.response:
            text += f"; server: {self.response}"
        return text


class _Events:
    """Keeps the control's last reported error (its number and text)."""

    reported = None

    def OnLastError(self, code, text, response):
        self.reported = (code, text)


class Mailbox:
    """One POP3 session: connects and logs in when made, QUIT on close (or
    at the end of a with block). tls is None (plain), "starttls" or
    "implicit"; port defaults to 110, or 995 for implicit TLS; timeout is
    in seconds. A private CA is trusted through SSL_CERT_FILE."""

    def __init__(self, host, user, *, password, tls=None, port=None, timeout=60):
        if tls not in _TLS_MODES:
            raise ValueError(f"tls must be None, 'starttls' or 'implicit', not {tls!r}")
        if not isinstance(password, str):
            raise TypeError("the password is a str, given by the caller")
        from popclient import ComError, DispatchWithEvents

        try:
            self._pop = DispatchWithEvents(PROGID, _Events)
        except ComError as e:  # not registered: the text names the registry read
            raise Error(e.code, e.description) from None
        self._buffer = bytearray(_READ_SIZE)
        self._pipelining = None  # whether the server offers PIPELINING, once asked
        self._retrieval = None  # the retrieval whose pipeline is open
        try:
            self._call(lambda pop: self._open(pop, host, user, password, tls, port, timeout))
        except BaseException:
            self._pop = None
            raise

    @staticmethod
    def _settings(pop, host, user, password, tls, port, timeout):
        pop.Binary = True  # all 8 bits of every byte
        pop.LineBreak = False  # reads fill the buffer, not one line each
        pop.Timeout = timeout
        pop.HostName = host
        pop.RemoteService = str(port if port is not None else _DEFAULT_PORTS[tls])
        if _TLS_MODES[tls]:
            pop.SecurityOptions = _TLS_MODES[tls]
        pop.Username = user
        pop.Password = password

    def _open(self, pop, *settings):
        self._settings(pop, *settings)
        self._check(pop.Connect())

    # ---- Sizes: the one place the control's size properties are read ----
    # The whole-value properties (doubles): the 16- and 32-bit ones stop at
    # their largest value, short of the server's figures.

    def _message_count(self):
        return int(self._control().MessageCount64)

    def _mailbox_size(self):
        return int(self._control().MailboxSize64)

    def _message_size(self, number):
        return int(self._select(self._control(), number).MessageSize64)

    # ---- Mailbox operations ----

    def stat(self):
        """(message count, mailbox size in octets)."""
        return self._call(lambda pop: (self._message_count(), self._mailbox_size()))

    def list(self, number=None):
        """[(number, size, unique id), ...] for every message, or the one
        triple of message number."""
        if number is not None:
            return self._call(lambda pop: (number, self._message_size(number), pop.MessageID))
        sizes = self._listing("LIST")
        try:
            uids = dict(self._listing("UIDL"))
        except Error as e:
            if e.code != _BAD_COMMAND:
                raise
            uids = {}  # a server without UIDL: no unique ids
        return [(n, int(size.split()[0]), uids.get(n, "")) for n, size in sizes]

    def uidl(self, number=None):
        """[(number, unique id), ...], or the unique id of message number."""
        if number is not None:
            return self._call(lambda pop: self._select(pop, number).MessageID)
        return self._listing("UIDL")

    def retr(self, number):
        """The whole message as bytes, line ends as the server sent them."""
        return self._data(f"RETR {self._number(number)}", _BAD_MESSAGE)

    def top(self, number, lines):
        """The message's header and its first lines of body, as bytes."""
        return self._data(f"TOP {self._number(number)} {int(lines)}", _BAD_MESSAGE)

    def dele(self, number):
        """Marks the message deleted; the server removes it at close."""
        self._check(self._call(lambda pop: pop.DeleteMessage(self._number(number))))

    def rset(self):
        """Unmarks every message marked deleted."""
        self._call(lambda pop: pop.Reset())

    def retr_many(self, numbers):
        """Yields each message of numbers as bytes, in order, as retr(n)
        would: with "RETR" commands in flight ahead of the replies when the
        server offers PIPELINING, one at a time otherwise. A message the
        server refuses raises Error (26722) in its turn, after the messages
        before it, and ends the generator; the mailbox stays usable. Other
        calls on the mailbox may come between two messages."""
        numbers = [self._number(n) for n in numbers]
        if len(numbers) > 1 and self._offers_pipelining():
            return _Retrieval(self, numbers).messages()
        return (self.retr(n) for n in numbers)

    def __iter__(self):
        """Every message not marked deleted, as bytes, in order (as
        retr_many of the listed numbers)."""
        return iter(self.retr_many(number for number, _ in self._listing("LIST")))

    def close(self):
        """QUIT (the server then removes the deleted messages) and disconnect."""
        if self._retrieval is not None and self._pop is not None:
            self._retrieval.abandon()
        pop, self._pop = self._pop, None
        if pop is not None:
            self._check(pop.Disconnect(), pop)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    # ---- Through the control ----

    def _control(self, owner=None):
        """The control, any pipelined retrieval but owner's settled first:
        while replies are owed the session takes no other command."""
        if self._pop is None:
            raise ValueError("the mailbox is closed")
        if self._retrieval is not None and self._retrieval is not owner:
            self._retrieval.settle()
        return self._pop

    def _offers_pipelining(self):
        if self._pipelining is None:
            try:
                lines = self._data("CAPA", _BAD_COMMAND).split(b"\r\n")
            except Error as e:
                if e.code != _BAD_COMMAND:
                    raise
                lines = []  # a server without CAPA: no capabilities
            self._pipelining = any(line.upper().split()[:1] == [b"PIPELINING"] for line in lines)
        return self._pipelining

    @staticmethod
    def _number(number):
        if isinstance(number, bool) or not isinstance(number, int):
            raise TypeError("a message number is an int")
        return number

    @staticmethod
    def _select(pop, number):
        pop.Message = Mailbox._number(number)
        return pop

    def _response(self, pop):
        try:
            positive, text = pop.ResultCode, pop.ResultString
        except Exception:  # the session is gone: no reply to show
            return ""
        text = text.rstrip("\r\n")
        return ("+OK " if positive else "-ERR ") + text if text else ""

    def _check(self, code, pop=None):
        """A method's result: nonzero raises the error the control reported."""
        if code == 0:
            return
        pop = pop if pop is not None else self._control()
        reported = pop.reported
        text = reported[1] if reported is not None and reported[0] == code else _TEXTS.get(code, "")
        raise Error(code, text, self._response(pop))

    def _call(self, action, owner=None):
        """Runs action(control), the control's exceptions raised as Error."""
        from popclient import ComError

        pop = self._control(owner)
        try:
            return action(pop)
        except ComError as e:
            raise self._error(e, pop) from None

    def _error(self, e, pop):
        """The Error of the control's ComError e."""
        code = e.code - _CONTROL_ERROR_BASE if e.code >= _CONTROL_ERROR_BASE and e.code < _CONTROL_ERROR_BASE + 0x10000 else e.code
        return Error(code, e.description, self._response(pop))

    def _data(self, command, refused):
        """Sends a command answered by multi-line data and reads that data
        whole: one exchange, as the server's answer comes."""
        pop = self._control()
        self._call(lambda pop: setattr(pop, "Command", command))
        if not pop.ResultCode:
            raise Error(refused, _TEXTS[refused], self._response(pop))
        pop.MultiLine = True
        return self._read_data(pop)

    def _read_data(self, pop, owner=None):
        """The multi-line data the session is in, whole."""
        buffer = self._buffer
        pop.reported = None
        got = self._call(lambda pop: self._read_all(pop.ReadBytes, buffer), owner)
        if isinstance(got, bytes):
            return got
        # a message cut short is reported as the closed connection
        code, text = pop.reported if pop.reported is not None else (_READ_FAILED, _TEXTS[_READ_FAILED])
        raise Error(code, text)

    @staticmethod
    def _read_all(read, buffer):
        """The data as bytes, or the -1 of a failed read."""
        parts = []
        while True:
            got = read(buffer)
            if got > 0:
                parts.append(buffer[:got])
            elif got == 0:
                return b"".join(parts)
            else:
                return got

    def _listing(self, command):
        """LIST or UIDL of the whole mailbox: [(number, text after it), ...]."""
        lines = self._data(command, _BAD_COMMAND).split(b"\r\n")
        listing = []
        for line in lines:
            fields = line.split(None, 1)
            if len(fields) == 2:
                listing.append((int(fields[0]), fields[1].strip().decode("ascii", "replace")))
        return listing


class _Retrieval:
    """A pipelined run of "RETR" commands through the control's pipeline
    members: at most _WINDOW in flight, each message yielded as its data is
    read. Another call on the mailbox between two messages settles it first
    (the replies in flight read into memory, the pipeline closed); the run
    then goes on from those and opens a pipeline again for the rest."""

    def __init__(self, box, numbers):
        from collections import deque

        from popclient import ComError

        self.com_error = ComError  # looked up once, not per message
        self.box = box
        self.todo = deque(numbers)  # not sent yet
        self.sent = deque()  # in the pipeline, reply not read
        self.ready = deque()  # read by settle: bytes, or the Error of that message
        self.open = False
        self.cut_short = False  # abandoned by the mailbox's close with messages to go

    def messages(self):
        try:
            while self.ready or self.todo or self.sent:
                item = self.ready.popleft() if self.ready else self._next()
                if isinstance(item, Error):
                    raise item
                yield item
            if self.cut_short:
                raise ValueError("the mailbox is closed")
        finally:
            self.abandon()

    def _next(self):
        box = self.box
        pop = box._control(self)
        if not self.open:
            box._check(pop.PipelineOpen(_WINDOW), pop)
            self.open = True
            box._retrieval = self
        # One more for each reply read: the server always has a window of
        # work, and no more is owed than settle may have to read.
        queue, todo, sent = pop.PipelineQueue, self.todo, self.sent
        while todo and len(sent) < _WINDOW:
            code = queue("RETR", str(todo[0]), True)
            if code:
                box._check(code, pop)
            sent.append(todo.popleft())
        return self._take(pop)

    def _take(self, pop):
        """The reply to the oldest command sent, with its data: bytes, or
        the Error of that message (a failure of the connection fails the
        rest as well)."""
        box = self.box
        self.sent.popleft()
        try:
            return self._message(pop)
        except Error as e:
            self.todo.clear()
            self.sent.clear()
            return e

    def _message(self, pop):
        """The next reply's message, as few calls made as can be: after a
        "-ERR" the pipeline's stream reads as empty, so its sign is asked
        only when the first read gives nothing."""
        box = self.box
        try:
            code = pop.PipelineNext()
            if code:
                box._check(code, pop)
            buffer = box._buffer
            read = pop.ReadBytes
            pop.reported = None
            got = read(buffer)
            if got == 0:
                if not pop.ResultCode:
                    return Error(_BAD_MESSAGE, _TEXTS[_BAD_MESSAGE], box._response(pop))
                return b""
            parts = []
            while got > 0:
                parts.append(buffer[:got])
                got = read(buffer)
        except self.com_error as e:
            raise box._error(e, pop) from None
        if got < 0:
            # a message cut short is reported as the closed connection
            code, text = pop.reported if pop.reported is not None else (_READ_FAILED, _TEXTS[_READ_FAILED])
            raise Error(code, text)
        return b"".join(parts)

    def settle(self):
        pop = self.box._pop
        kept = 0
        while self.sent and kept < _SETTLE_BYTES:
            item = self._take(pop)
            self.ready.append(item)
            kept += len(item) if isinstance(item, bytes) else 0
        self.todo.extendleft(reversed(self.sent))  # dropped by the close: asked again
        self.sent.clear()
        self._close(pop)

    def abandon(self):
        """Drops what is still owed: the pipeline reads it to its end."""
        self.cut_short = bool(self.todo or self.sent or self.ready)
        self.todo.clear()
        self.sent.clear()
        self.ready.clear()
        if self.box._pop is not None:
            self._close(self.box._pop)

    def _close(self, pop):
        if self.box._retrieval is self:
            self.box._retrieval = None
        if self.open:
            self.open = False
            pop.PipelineClose()  # a failure was the reply's, raised in its turn
