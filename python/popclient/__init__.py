"""Drive automation objects, such as the POP3 control, from Python.

    import popclient
    pop = popclient.Dispatch("Vantrel.PopClientCtrl.1")
    pop.HostName = "localhost"          # names without regard to case
    pop.Connect()

Events go to a handler class's On<Event> methods (DispatchWithEvents); a
handler changes a by-reference argument by returning a value (a tuple sets
them all in order, one value the last of them). pump(timeout) runs the
thread's message queue for non-blocking work. A failed call raises ComError.
help(object) lists an object's properties, methods and events from its type
information; inspect.signature works on its methods.

Mailbox is a mailbox API in the manner of poplib over the POP3 control; its
failures raise Error.
"""

import os as _os

from popclient import _location, _popclient
from popclient._popclient import CDispatch, CMethod, Dispatch, pump

# The directory of the control's module and the platform library (what
# regsvr registers); the control itself is found through class_registry().
module_directory = _os.path.normpath(_os.path.join(_os.path.dirname(__file__), _location.MODULE_DIRECTORY))


def class_registry():
    """The class registry file Dispatch looks ProgIDs up in
    (POPCLIENT_CLASS_REGISTRY, else $XDG_CONFIG_HOME or ~/.config
    popclient/classes.reg), where regsvr writes."""
    return _popclient._class_registry()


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

# ---- Help from the type information ----

_VT_BYREF = 0x4000
_VT_ARRAY = 0x2000
_PARAMFLAG_FOPT = 0x10
# typing.Any, imported only when a signature is asked for: typing (with re)
# costs every script some 9 ms to start.
_ANY = object()
# Variant type: (annotation, the name help shows).
_TYPES = {
    0: (None, "None"),
    2: (int, "int (16-bit)"),
    3: (int, "int (32-bit)"),
    5: (float, "float"),
    8: (str, "str"),
    9: (CDispatch, "object"),
    11: (bool, "bool"),
    12: (_ANY, "any value"),
    17: (int, "int (8-bit)"),
    19: (int, "int (unsigned 32-bit)"),
    _VT_ARRAY | 17: (bytes, "bytes"),
}


def _type(vt):
    annotation, name = _TYPES.get(vt & ~_VT_BYREF, (_ANY, f"variant type {vt & ~_VT_BYREF:#x}"))
    if annotation is _ANY:
        import typing as _typing

        annotation = _typing.Any
    return annotation, name


def _signature(member, handler=False):
    """inspect.Signature of a method (or an event's handler) description."""
    import inspect as _inspect  # here, not at import: it costs every script some 11 ms to start
    name, kind, vt, readable, writable, params = member
    parameters = [_inspect.Parameter("self", _inspect.Parameter.POSITIONAL_ONLY)] if handler else []
    by_reference = []
    for param_name, param_vt, flags in params:
        annotation = _type(param_vt)[0]
        default = None if flags & _PARAMFLAG_FOPT else _inspect.Parameter.empty
        parameters.append(_inspect.Parameter(param_name, _inspect.Parameter.POSITIONAL_ONLY, default=default,
                                             annotation=annotation))
        if param_vt & _VT_BYREF:
            by_reference.append(annotation)
    result = _type(vt)[0]
    if handler:
        # A handler's result sets the by-reference arguments (None: unchanged).
        result = _inspect.Signature.empty
    elif by_reference:
        result = tuple[tuple([result] + by_reference)]
    return _inspect.Signature(parameters, return_annotation=result)


def _method_doc(member):
    name, kind, vt, readable, writable, params = member
    text = name + str(_signature(member)).replace("typing.", "")
    refs = [p[0] for p in params if p[1] & _VT_BYREF]
    optional = [p[0] for p in params if p[2] & _PARAMFLAG_FOPT]
    notes = []
    if refs:
        notes.append(f"By reference: {', '.join(refs)}; the result comes first, then each as the method left it.")
    if optional:
        notes.append(f"Optional: {', '.join(optional)} (None leaves it out).")
    return text + ("\n    " + "\n    ".join(notes) if notes else "")


def _property_doc(member):
    name, kind, vt, readable, writable, params = member
    access = "read and write" if readable and writable else "read-only" if readable else "write-only"
    return f"{name}: {_type(vt)[1]}, {access}"


def _event_doc(member):
    name, kind, vt, readable, writable, params = member
    text = "On" + name + str(_signature(member, handler=True)).replace("typing.", "")
    if any(p[1] & _VT_BYREF for p in params):
        text += "\n    Return a value to change the last argument, a tuple to change them all in order."
    return text


def _reference(obj):
    """The object's members as help shows them: properties, methods, events."""
    members, events = _popclient._describe(obj)
    if members is None:
        return "An automation object without type information: its names are read as properties."
    lines = ["An automation object: its properties and methods are attributes (names without regard to case);",
             "a failed call raises ComError.", "", "Properties:"]
    lines += ["    " + _property_doc(m) for m in members if m[1] == "property"]
    lines += ["", "Methods:"]
    for m in members:
        if m[1] == "method":
            lines += ["    " + line for line in _method_doc(m).split("\n")]
    if events:
        lines += ["", "Events (a handler class's methods, see DispatchWithEvents):"]
        for m in events:
            lines += ["    " + line for line in _event_doc(m).split("\n")]
    return "\n".join(lines)


class _ObjectDoc:
    """__doc__ of dispatch objects: the class's own text on the class, the
    object's reference on an object."""

    def __init__(self, class_doc):
        self.class_doc = class_doc

    def __get__(self, obj, cls=None):
        return self.class_doc if obj is None else _reference(obj)


class _MethodDoc:
    def __get__(self, method, cls=None):
        if method is None:
            return "A method of an automation object; call it with positional arguments."
        member = method._member
        return _method_doc(member) if member is not None else "A method of an automation object."


def _method_signature(method):
    member = method._member
    return _signature(member) if member is not None else None


CDispatch.__doc__ = _ObjectDoc("An automation object: its properties and methods are attributes.")
CMethod.__doc__ = _MethodDoc()
CMethod.__signature__ = property(_method_signature)

def DispatchWithEvents(progid, handler_class):
    """An object of the class progid names (or an object already made)
    whose events call handler_class's On<Event> methods; the result is
    both the object and an instance of handler_class."""
    dispatch = progid if isinstance(progid, CDispatch) else Dispatch(progid)
    return _with_events(dispatch, handler_class)


def _with_events(dispatch, handler_class):
    cls = type(handler_class.__name__ + "Dispatch", (CDispatch, handler_class),
               {"__doc__": _ObjectDoc(handler_class.__doc__)})
    # The handler's own __init__ takes no arguments of ours; it runs before
    # the first event can arrive.
    instance = CDispatch.__new__(cls, dispatch)
    if handler_class.__init__ is not object.__init__:
        handler_class.__init__(instance)
    _popclient._advise(instance)
    return instance


from popclient.mailbox import Error, Mailbox  # noqa: E402 (it uses the names above)

__all__ = ["CDispatch", "ComError", "Dispatch", "DispatchWithEvents", "Error", "Mailbox", "class_registry",
           "module_directory", "pump"]
