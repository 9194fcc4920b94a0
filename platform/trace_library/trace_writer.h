// Inside the trace library: the trace file, its line format, and the
// masking of secrets in the data that passes through it.
#pragma once

#include "platform/wsatrace.h"

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

namespace wstrace {

#include "platform/winsock_type_names.h"
using namespace winsock;
using namespace wsatrace;

// Copies a byte stream, replacing the argument of "PASS " and "NEWPASS "
// lines, the digest of "APOP user digest" lines and the initial response of
// "AUTH mechanism response" lines with '*'. Commands are matched without
// regard to case, at the start of a line; the state carries over between
// pieces, so a line split across two sends is still masked. After a line
// that begins with "AUTH " every line is masked whole (the SASL responses),
// up to and including the first that begins with a POP3 command word or a
// status ("+OK", "-ERR"): the exchange is over by then.
class SecretMasker {
public:
    void Mask(const char* data, size_t length, std::string* out);
    // A new block may also begin a line: a stream of written data is shared
    // by every session, so a block can follow another session's cut line.
    // Both readings are kept until the line ends; a byte is masked when
    // either masks it, which costs at most some masking of harmless text.
    void BeginBlock();

private:
    enum class State { Start, User, Secret };
    struct Reading {
        State state = State::Start;
        std::string prefix;
        bool auth = false;  // an "AUTH " line: a SASL exchange follows
        bool operator==(const Reading&) const = default;
    };
    // The readings that may still mask; none left means a harmless line.
    std::vector<Reading> readings_{Reading{}};
    bool exchange_ = false;   // inside a SASL exchange: lines masked whole
    std::string lineStart_;   // the first bytes of the line, from its true start

};

// Which stream a data block belongs to, so that each keeps its own state.
enum class Stream { Send, Receive, Written };

// True while tracing is enabled.
bool Tracing();
// Writes one call line: time, thread, text, result, error number. The error
// number is left as the call left it.
void TraceCall(const char* call, const std::string& arguments, const std::string& result);
// As TraceCall, then the data block masked and dumped as hex and text
// (unless the flags ask for calls only).
void TraceCallWithData(const char* call, const std::string& arguments, const std::string& result,
                       uintptr_t socket, Stream stream, const char* data, int length);
// A socket is closed: its streams start afresh.
void ForgetSocket(uintptr_t socket);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Entry points.
int ws_WSASetupTrace(const TraceSetup* setup);
int ws_WSAEnableTrace(const char* fileName, DWORD flags);
int ws_WSADisableTrace();
int ws_WSAGetTraceUsage();
int ws_WSASetTraceFile(const char* fileName);
int ws_WSAGetTraceFile(char* buffer, int size);
int ws_WSASetTraceFlags(DWORD flags);
DWORD ws_WSAGetTraceFlags();
int ws_WSATraceWrite(DWORD flags, const void* data, int length);

}  // namespace wstrace
