// Helpers of the control tests that open sessions against the scripted
// server: where the control connects, the login script, a method's result.
#pragma once

#include "tests/control/control_host.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

inline constexpr SCODE kControlError = static_cast<SCODE>(0x800A0000);

// Points the control at 127.0.0.1:port as ann/pw with a 5 s time-out.
void PointAt(ControlHost& host, int port);

// Greeting, USER ann, PASS pw and the STAT that the login asks.
void ScriptLogin(DialogServer& server, const std::string& stat = "+OK 0 0\r\n");

// The "CAPA" a blocking control asks before its session's first retrieval,
// refused: the retrievals then ask "LIST n", "UIDL n" and "RETR n" in turn.
inline void ScriptNoCapabilities(DialogServer& server) { server.Reply("CAPA", "-ERR unknown command\r\n"); }

// The 16-bit result of a method that must not raise.
inline short Result(const ControlHost::Outcome& outcome) {
    EXPECT_EQ(outcome.status, S_OK) << outcome.description;
    EXPECT_EQ(outcome.result.vt, VT_I2);
    return outcome.result.iVal;
}

// The status of an exception a call raised (0 when it raised none).
inline uint32_t Raised(const ControlHost::Outcome& outcome) {
    return outcome.status == DISP_E_EXCEPTION ? static_cast<uint32_t>(outcome.scode) : 0u;
}

// A text argument passed by reference, as a host passes a variable.
struct TextReference {
    BSTR text = nullptr;
    explicit TextReference(const std::string& initial = "") { text = SysAllocStringFromNarrow(initial.c_str()); }
    ~TextReference() { SysFreeString(text); }
    TextReference(const TextReference&) = delete;
    TextReference& operator=(const TextReference&) = delete;
    Value Argument() {
        Value v;
        v.vt = VT_BSTR | VT_BYREF;
        v.pbstrVal = &text;
        return v;
    }
    std::string Narrow() const { return NarrowFromBSTR(text); }
};

// A window of the host's own whose posted message runs a task: what a
// button or a timer of a host does while a blocking member waits.
class HostTask {
public:
    explicit HostTask(std::function<void()> task);
    ~HostTask();
    HostTask(const HostTask&) = delete;
    HostTask& operator=(const HostTask&) = delete;
    void Post();

private:
    static LRESULT Procedure(HWND window, UINT message, WPARAM first, LPARAM second);
    std::function<void()> task_;
    HWND window_ = nullptr;
};
