"""Drive automation objects, such as the POP3 control, from Python.

    import popclient
    pop = popclient.Dispatch("Vantrel.PopClientCtrl.1")
    pop.HostName = "localhost"          # names without regard to case
    pop.Connect()

Events go to a handler class's On<Event> methods (DispatchWithEvents); a
handler changes a by-reference argument by returning a value (a tuple sets
them all in order, one value the last of them). pump(timeout) runs the
thread's message queue for non-blocking work. A failed call raises ComError.
"""

from popclient import _popclient
from popclient._popclient import CDispatch, Dispatch, pump


class ComError(Exception):
    """An automation call failed: code is the status (0x800A0000 + n for a
    control's error n), description the object's text."""

    def __init__(self, code, description="", source="", help_context=0, argument=None):
        super().__init__(code, description)
        self.code = code
        self.description = description
        self.source = source
        self.help_context = help_context
        self.argument = argument  # the position of the argument at fault, when known

    def __str__(self):
        text = f"0x{self.code:08X}"
        if self.description:
            text += f": {self.description}"
        if self.argument is not None:
            text += f" (argument {self.argument})"
        return text


_popclient._set_error_class(ComError)

def DispatchWithEvents(progid, handler_class):
    """An object of the class progid names (or an object already made)
    whose events call handler_class's On<Event> methods; the result is
    both the object and an instance of handler_class."""
    dispatch = progid if isinstance(progid, CDispatch) else Dispatch(progid)
    return _with_events(dispatch, handler_class)


def _with_events(dispatch, handler_class):
    cls = type(handler_class.__name__ + "Dispatch", (CDispatch, handler_class), {})
    # The handler's own __init__ takes no arguments of ours; it runs before
    # the first event can arrive.
    instance = CDispatch.__new__(cls, dispatch)
    if handler_class.__init__ is not object.__init__:
        handler_class.__init__(instance)
    _popclient._advise(instance)
    return instance


__all__ = ["CDispatch", "ComError", "Dispatch", "DispatchWithEvents", "pump"]
