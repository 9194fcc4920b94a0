// The control's dispatch interface and event interface, each one table.
#include "control/pop_client_ctrl.h"

// Binds the names and numbers a host uses to the control's functions and events. A row of the
// first table names a getter and setter, or a method with its argument names; the functions are
// template arguments, so the types follow from their signatures, and a nullptr setter makes a
// property read-only. Rows of the event table carry no functions, because events travel outward
// through FireEvent by id. Both tables are local statics, built on the first call and shared by
// all controls, and ClassInfo keeps their addresses.
const DispatchTable& CPopClientCtrl::Members() {
    using C = CPopClientCtrl;
    // Hosts may have stored these ids, so a row keeps its number and the gaps, such as the one
    // between 8 and 10, stay open. "GetMessage" is bound to GetMessageText: the Windows headers
    // define GetMessage as a macro, which would rewrite a C++ member of that name but leaves the
    // quoted text alone.
    static const DispatchEntry members[] = {
        DispatchProperty<&C::GetDebug, &C::SetDebug>("Debug", 2),
        DispatchProperty<&C::GetHostAddress, &C::SetHostAddress>("HostAddress", 3),
        DispatchProperty<&C::GetHostName, &C::SetHostName>("HostName", 4),
        DispatchProperty<&C::GetLastErrorCode, &C::SetLastErrorCode>("LastError", 5),
        DispatchProperty<&C::GetLineBreak, &C::SetLineBreak>("LineBreak", 6),
        DispatchProperty<&C::GetPassword, &C::SetPassword>("Password", 8),
        DispatchProperty<&C::GetRemotePort, &C::SetRemotePort>("RemotePort", 10),
        DispatchProperty<&C::GetTimeout, &C::SetTimeout>("Timeout", 11),
        DispatchProperty<&C::GetUsername, &C::SetUsername>("Username", 12),
        DispatchProperty<&C::GetRemoteService, &C::SetRemoteService>("RemoteService", 13),
        DispatchProperty<&C::GetAutoResolve, &C::SetAutoResolve>("AutoResolve", 14),
        DispatchProperty<&C::GetBinary, &C::SetBinary>("Binary", 15),
        DispatchProperty<&C::GetBlocking, &C::SetBlocking>("Blocking", 16),
        DispatchProperty<&C::GetConnected, nullptr>("Connected", 18),
        DispatchProperty<&C::GetHandle, nullptr>("Handle", 19),
        DispatchProperty<&C::GetMessageCount, nullptr>("MessageCount", 25),
        DispatchProperty<&C::GetState, nullptr>("State", 32),
        DispatchProperty<&C::GetVendor, nullptr>("Vendor", 33),
        DispatchProperty<&C::GetVersion, nullptr>("Version", 34),
        DispatchProperty<&C::GetLibrary, &C::SetLibrary>("Library", 35),
        DispatchMethod<&C::Connect>("Connect", 39),
        DispatchMethod<&C::Disconnect>("Disconnect", 40),
        DispatchMethod<&C::GetMessageText>("GetMessage", 42, {"MessageID"}),
        DispatchMethod<&C::Cancel>("Cancel", 44),
        DispatchProperty<&C::GetTrace, &C::SetTrace>("Trace", 45),
        DispatchProperty<&C::GetTraceFile, &C::SetTraceFile>("TraceFile", 46),
        DispatchProperty<&C::GetTraceFlags, &C::SetTraceFlags>("TraceFlags", 47),
        DispatchMethod<&C::StoreMessage>("StoreMessage", 48, {"MessageID", "FileName"}),
        DispatchProperty<&C::GetSecure, &C::SetSecure>("Secure", 65),
        DispatchProperty<&C::GetSecurityOptions, &C::SetSecurityOptions>("SecurityOptions", 77),
    };
    // Refers to the array above, which therefore has to be static as well. std::size keeps the
    // count right when rows are added.
    static const DispatchTable table = {"PopClient", members, std::size(members), nullptr, nullptr};
    return table;
}

// The event interface: names, ids and argument types, every argument by
// reference.
const DispatchTable& CPopClientCtrl::Events() {
    // The number before the argument list must match the list: LastError says 3 and describes
    // three arguments, Read says 1 and describes one. With VT_BYREF a handler receives a pointer,
    // so it can write a value back, and the code that fires the event must pass addresses of
    // variables with exactly these types.
    static const DispatchEntry events[] = {
        {{"Connect", POP_EVENT_CONNECT, MemberKind::Method, VT_EMPTY, 0, {}}, nullptr, nullptr},
        {{"Disconnect", POP_EVENT_DISCONNECT, MemberKind::Method, VT_EMPTY, 0, {}}, nullptr, nullptr},
        {{"LastError", POP_EVENT_LASTERROR, MemberKind::Method, VT_EMPTY, 3,
          {{"ErrorCode", VT_I2 | VT_BYREF, false},
           {"ErrorString", VT_BSTR | VT_BYREF, false},
           {"Response", VT_I2 | VT_BYREF, false}}},
         nullptr, nullptr},
        {{"Read", POP_EVENT_READ, MemberKind::Method, VT_EMPTY, 1, {{"DataLength", VT_I2 | VT_BYREF, false}}},
         nullptr, nullptr},
        {{"Cancel", POP_EVENT_CANCEL, MemberKind::Method, VT_EMPTY, 0, {}}, nullptr, nullptr},
        {{"Progress", POP_EVENT_PROGRESS, MemberKind::Method, VT_EMPTY, 3,
          {{"BytesCopied", VT_I4 | VT_BYREF, false},
           {"MessageSize", VT_I4 | VT_BYREF, false},
           {"Percent", VT_I2 | VT_BYREF, false}}},
         nullptr, nullptr},
    };
    // ClassInfo pairs this table with DIID__DPopClientEvents, so a change to a row changes the
    // interface that hosts know by that id.
    static const DispatchTable table = {"_DPopClientEvents", events, std::size(events), nullptr, nullptr};
    return table;
}
