// The trace file: enabling, the file and flags, and the writing of call
// lines and data blocks, with secrets masked before anything is written.
#include "platform/trace_library/trace_writer.h"

#include "platform/base.h"

#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace wstrace {

namespace {

// Keeps one process-wide trace: an enable count, an open file, flags and the masking state of the
// streams. Entry points and trace calls take the same lock, so settings cannot change halfway
// through a record and lines from different threads do not mix. Call data runs through a
// SecretMasker per socket and direction, written data through one per label, and the masked copy
// is what gets dumped. Tracing starts with ws_WSAEnableTrace and ends when as many disables have
// followed; ws_WSASetupTrace supplies the functions that read and restore the error number.
constexpr const char* kDefaultFile = "socket-trace.log";

// The lock guards all the other fields. It is not recursive, so code that holds it must not call
// TraceCall, ForgetSocket or another function that locks.
struct TraceState {
    std::mutex lock;
    // Its function pointers stay null until ws_WSASetupTrace is called, so they are tested before
    // use.
    TraceSetup setup{};
    int enables = 0;
    std::string fileName = kDefaultFile;
    DWORD flags = 0;
    // -1 means no open file. This can be so even with a positive enable count, after a change of
    // file that failed, so writers test both.
    int fd = -1;
    std::map<std::pair<uintptr_t, Stream>, SecretMasker> maskers;
    std::map<std::string, SecretMasker> writtenMaskers;
    std::string lastLabel;
};

TraceState& State() {
    // Allocated once and never freed, so a call traced while the process shuts down still finds a
    // live lock.
    static TraceState* state = new TraceState;
    return *state;
}

// The trace may hold mail; only its owner reads it.
int OpenFile(const std::string& name) {
    // Appending keeps earlier traces, and close-on-exec keeps the descriptor out of programs
    // started later. The mode takes effect only when the file is created.
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take just part of the text, so the loop goes on from where it stopped. On an
        // error the rest is dropped without a report, and the traced call is not affected.
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

std::string TimeStamp() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[64];
    // tm counts years from 1900 and months from 0. Microseconds are cut to milliseconds, not
    // rounded: 4567 gives .004.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec / 1000));
    return text;
}

std::string Dump(const std::string& bytes) {
    std::string out;
    for (size_t offset = 0; offset < bytes.size(); offset += 16) {
        char line[128];
        int used = std::snprintf(line, sizeof line, "    %04zx  ", offset);
        // Copied out at once, because the same line buffer is used again for the hex digits of the
        // row.
        std::string hex(line, static_cast<size_t>(used));
        std::string text;
        for (size_t i = 0; i < 16; ++i) {
            if (offset + i < bytes.size()) {
                unsigned char c = static_cast<unsigned char>(bytes[offset + i]);
                std::snprintf(line, sizeof line, "%02x ", c);
                hex += line;
                text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            } else {
                // Fills the place of a missing byte in a short last row, so that the text column
                // stays lined up.
                hex += "   ";
            }
            if (i == 7) hex += ' ';
        }
        out += hex + ' ' + text + '\n';
    }
    return out;
}

// Call line without the lock held by the caller; state lock taken here.
std::string CallLine(TraceState& state, const char* call, const std::string& arguments, const std::string& result) {
    // The error number is fetched first, before the clock, formatting or file calls can change it.
    // This runs under the lock that the caller already holds and takes none itself.
    int error = state.setup.getLastError ? state.setup.getLastError() : 0;
    std::string line = TimeStamp() + Format("  [%u] ", static_cast<unsigned>(GetCurrentThreadId())) + call + "(" +
                       arguments + ")";
    // A call without a result text gets no equals sign.
    if (!result.empty()) line += " = " + result;
    line += Format("  error %d\n", error);
    // Leave the call's error number as it was for the caller.
    if (state.setup.setLastError) state.setup.setLastError(error);
    return line;
}

// True when prefix could still grow into command, so "pa" matches "PASS " but "pax" does not.
// Callers check the size as well to know that the command is complete. The command must be given
// in upper case.
bool Matches(const std::string& prefix, const char* command) {
    size_t length = std::strlen(command);
    if (prefix.size() > length) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(prefix[i])) != command[i]) return false;
    return true;
}

}  // namespace

void SecretMasker::BeginBlock() {
    Reading fresh;
    // A second reading at line start would do the same work twice, so it is added only if missing.
    // When no readings are left, adding one also takes Mask off its fast path.
    for (const Reading& reading : readings_)
        if (reading == fresh) return;
    readings_.push_back(fresh);
}

namespace {

// The words that end a SASL exchange when a line begins with one: every
// command a client sends next, and the server's status.
bool EndsExchange(const std::string& start) {
    static const char* const kWords[] = {"USER", "PASS", "APOP", "AUTH", "STAT", "LIST", "RETR", "DELE",
                                         "NOOP", "RSET", "QUIT", "TOP",  "UIDL", "CAPA", "STLS", "LAST",
                                         "XTND", "XSENDER"};
    std::string upper;
    for (char c : start) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (upper.rfind("+OK", 0) == 0 || upper.rfind("-ERR", 0) == 0) return true;
    for (const char* word : kWords) {
        size_t length = std::strlen(word);
        // The word must be followed by a space or a line end. Without this, a base64 response that
        // happens to start with LIST, such as LISTabcd, would end the exchange and leave later
        // responses unmasked.
        if (upper.size() > length && upper.compare(0, length, word) == 0 &&
            (upper[length] == ' ' || upper[length] == '\r' || upper[length] == '\n'))
            return true;
    }
    return false;
}

constexpr size_t kLineStartKept = 9;  // "XSENDER" and the byte after it

}  // namespace

void SecretMasker::Mask(const char* data, size_t length, std::string* out) {
    size_t i = 0;
    while (i < length) {
        // No reading can mask the rest of this line. Without a newline in this piece the readings
        // stay empty, so the next piece goes on as the same harmless line.
        if (readings_.empty() && !exchange_) {
            // A harmless line: copied up to its end at once.
            const void* found = std::memchr(data + i, '\n', length - i);
            size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - data) + 1 : length;
            out->append(data + i, end - i);
            i = end;
            if (found) {
                readings_.assign(1, Reading{});
                lineStart_.clear();
            }
            continue;
        }
        char c = data[i++];
        // Stored before the newline test, so that a bare command such as "QUIT\n" has its line end
        // in lineStart_ when EndsExchange looks for it.
        if (lineStart_.size() < kLineStartKept) lineStart_.push_back(c);
        if (c == '\n') {
            out->push_back(c);
            bool opens = false;
            for (const Reading& reading : readings_) opens = opens || reading.auth;
            // An AUTH line opens an exchange, and an open one lasts until a line ends it. This is
            // decided at the newline, so the ending line is itself masked: "STAT\r\n" comes out as
            // four stars and the line end.
            exchange_ = opens || (exchange_ && !EndsExchange(lineStart_));
            readings_.assign(1, Reading{});
            lineStart_.clear();
            continue;
        }
        // Decided before the readings take in this byte, so the space that completes "PASS " stays
        // visible and masking starts with the next byte: "PASS abc" becomes "PASS ***". One star
        // per byte keeps lengths and dump offsets true.
        bool secret = exchange_;
        for (const Reading& reading : readings_) secret = secret || reading.state == State::Secret;
        out->push_back(secret && c != '\r' ? '*' : c);
        std::vector<Reading> next;
        for (Reading& reading : readings_) {
            switch (reading.state) {
            case State::Start:
                reading.prefix.push_back(c);
                // Matches accepts partial commands too, so the size check is what shows that the
                // whole word and its space have arrived.
                if (Matches(reading.prefix, "PASS ") && reading.prefix.size() == 5) {
                    reading.state = State::Secret;
                } else if (Matches(reading.prefix, "NEWPASS ") && reading.prefix.size() == 8) {
                    reading.state = State::Secret;
                } else if (Matches(reading.prefix, "APOP ") && reading.prefix.size() == 5) {
                    // The first argument, a user name or mechanism, stays readable, and masking
                    // waits for the space after it: "APOP joe c4c9" becomes "APOP joe ****".
                    reading.state = State::User;
                } else if (Matches(reading.prefix, "AUTH ") && reading.prefix.size() == 5) {
                    reading.state = State::User;
                    reading.auth = true;
                } else if (!Matches(reading.prefix, "PASS ") && !Matches(reading.prefix, "NEWPASS ") &&
                           !Matches(reading.prefix, "APOP ") && !Matches(reading.prefix, "AUTH ")) {
                    continue;  // not a command with a secret: this reading is done
                }
                break;
            case State::User:
                if (c == ' ') reading.state = State::Secret;
                break;
            // A secret runs to the end of the line; the newline branch above replaces the
            // readings.
            case State::Secret:
                break;
            }
            // Readings that have become equal are merged, which stops the list from filling with
            // duplicates.
            if (std::find(next.begin(), next.end(), reading) == next.end()) next.push_back(std::move(reading));
        }
        readings_ = std::move(next);
    }
}

std::string Format(const char* format, ...) {
    // Longer output is cut to 1023 characters, so text of unknown length is better joined on with
    // + than passed through here.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

bool Tracing() {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    return state.enables > 0 && state.fd >= 0;
}

void TraceCall(const char* call, const std::string& arguments, const std::string& result) {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    if (state.enables <= 0 || state.fd < 0) return;
    // Written while the lock is held, so the lines of two threads cannot mix.
    WriteAll(state.fd, CallLine(state, call, arguments, result));
}

void TraceCallWithData(const char* call, const std::string& arguments, const std::string& result,
                       uintptr_t socket, Stream stream, const char* data, int length) {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    if (state.enables <= 0 || state.fd < 0) return;
    std::string text = CallLine(state, call, arguments, result);
    if (data != nullptr && length > 0) {
        // Masked even when not dumped, so the stream's state stays true.
        std::string masked;
        // The first block of a stream creates its masker. Send and receive are kept apart, since a
        // line cut in one direction says nothing about the other.
        SecretMasker& masker = state.maskers[{socket, stream}];
        masker.BeginBlock();
        masker.Mask(data, static_cast<size_t>(length), &masked);
        if (!(state.flags & TRACE_NO_DATA)) text += Dump(masked);
    }
    // Call line and dump go out together, so no other record can come between them.
    WriteAll(state.fd, text);
}

void ForgetSocket(uintptr_t socket) {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    // Erasing a key that is absent does nothing, so a socket that never carried traced data needs
    // no check.
    state.maskers.erase({socket, Stream::Send});
    state.maskers.erase({socket, Stream::Receive});
}

int ws_WSASetupTrace(const TraceSetup* setup) {
    if (setup == nullptr) return 0;
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    // The structure is copied, so the caller need not keep it, but the functions it points to must
    // stay callable.
    state.setup = *setup;
    return 1;
}

int ws_WSAEnableTrace(const char* fileName, DWORD flags) {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    // A null, empty or unchanged name keeps the current file. A different name moves the whole
    // trace to the new file, also for those who enabled it earlier.
    if (fileName != nullptr && *fileName != '\0' && state.fileName != fileName) {
        if (state.fd >= 0) ::close(state.fd);
        state.fd = -1;
        state.fileName = fileName;
    }
    if (state.fd < 0) state.fd = OpenFile(state.fileName);
    // A failed open is not counted, so the caller owes no disable for it.
    if (state.fd < 0) return 0;
    // The flags are shared, so the latest enable sets them for the whole trace.
    state.flags = flags;
    ++state.enables;
    WriteAll(state.fd, TimeStamp() + Format("  trace enabled, flags 0x%x\n", static_cast<unsigned>(flags)));
    return 1;
}

int ws_WSADisableTrace() {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    if (state.enables <= 0) return 0;
    // With two enables, the first disable just lowers the count to 1 and the file stays open.
    if (--state.enables == 0 && state.fd >= 0) {
        WriteAll(state.fd, TimeStamp() + "  trace disabled\n");
        ::close(state.fd);
        state.fd = -1;
        // Bytes that pass while tracing is off are not seen, so the saved line positions would be
        // wrong at the next enable.
        state.maskers.clear();
        state.writtenMaskers.clear();
    }
    return 1;
}

int ws_WSAGetTraceUsage() {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    return state.enables;
}

int ws_WSASetTraceFile(const char* fileName) {
    if (fileName == nullptr || *fileName == '\0') return 0;
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    state.fileName = fileName;
    // With no file open the name is just stored for the next enable. With one open the switch
    // happens now, and if the new file cannot be opened, trace calls write nothing.
    if (state.fd >= 0) {
        ::close(state.fd);
        state.fd = OpenFile(state.fileName);
        if (state.fd < 0) return 0;
    }
    return 1;
}

int ws_WSAGetTraceFile(char* buffer, int size) {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    if (buffer == nullptr || size <= 0) return 0;
    int length = static_cast<int>(state.fileName.size());
    // One byte is kept for the terminator. With a size of 10, "socket-trace.log" is cut to
    // "socket-tr" and 9 is returned, the length copied rather than the full length.
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, state.fileName.data(), static_cast<size_t>(length));
    buffer[length] = '\0';
    return length;
}

int ws_WSASetTraceFlags(DWORD flags) {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    // Takes effect from the next traced call and lasts until changed here or by another enable.
    state.flags = flags;
    return 1;
}

DWORD ws_WSAGetTraceFlags() {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    return state.flags;
}

int ws_WSATraceWrite(DWORD flags, const void* data, int length) {
    if (data == nullptr || length < 0) return 0;
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    if (state.enables <= 0 || state.fd < 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    std::string masked;
    // Data carries its length and no terminator: an empty block writes nothing.
    if ((flags & TRACE_DATA) && length == 0) return 1;
    if ((flags & TRACE_DATA) && length > 0) {
        // Each labelled stream (the text line before the block, such as
        // "Encrypted buffer of 12 bytes") keeps its own state.
        SecretMasker& masker = state.writtenMaskers[state.lastLabel];
        masker.BeginBlock();
        masker.Mask(bytes, static_cast<size_t>(length), &masked);
        // The parameter says what kind of data this is, while the stored flags say whether dumps
        // are wanted. The masker has already run, so its state stays right when the dump is left
        // out.
        if (!(state.flags & TRACE_NO_DATA)) WriteAll(state.fd, Dump(masked));
        return 1;
    }
    // A text line is masked on its own.
    SecretMasker lineMasker;
    // For text, a length of 0 means that the string is terminated and has to be measured.
    lineMasker.Mask(bytes, length > 0 ? static_cast<size_t>(length) : std::strlen(bytes), &masked);
    while (!masked.empty() && (masked.back() == '\n' || masked.back() == '\r')) masked.pop_back();
    // The label is the first word, so "Encrypted buffer of 12 bytes" gives "Encrypted", and a
    // later line with another count leads to the same masker. A line without a space is used
    // whole.
    state.lastLabel = masked.substr(0, masked.find(' '));
    WriteAll(state.fd, TimeStamp() + Format("  [%u] ", static_cast<unsigned>(GetCurrentThreadId())) + masked + "\n");
    return 1;
}

}  // namespace wstrace
