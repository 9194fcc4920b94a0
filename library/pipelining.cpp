// Pipelining (RFC 2449), our own extension: commands sent ahead of their
// replies within a bounded window, the replies read back in order, each to
// its end.
#include "library/diagnostics.h"
#include "library/session.h"
#include "library/transport.h"

#include "net/socket_layer.h"

#include <cstring>
#include <deque>
#include <string.h>
#include <string>

struct PopPipeline {
    struct Command {
        std::string line;
        bool multiLine;
    };
    struct Owed {
        bool multiLine;
        size_t length;  // of its line
    };
    int window = 1;
    std::deque<Command> unsent;
    std::deque<Owed> owed;  // sent, reply not read yet
    size_t owedBytes = 0;   // the lengths of their lines
    int brokenCode = 0;     // set once the replies are out of step
};

namespace {

// The lines in flight stay far below the smallest socket buffers (4 KiB
// each way), so a send never waits for a server that waits for us to read
// its replies. Room for 128 "RETR n"; one line always goes.
constexpr size_t kMostBytesInFlight = 2048;

void Wipe(std::string& line) {
    ::explicit_bzero(line.data(), line.size());
    line.clear();
}

// The pipeline of an open session, or null with 26707 recorded.
PopPipeline* PipelineOf(PopSession* s) {
    if (s != nullptr && s->mailbox.pipeline != nullptr) return s->mailbox.pipeline;
    if (s != nullptr) PopSetLastError(POP_ERROR_INVALID_PARAMETER);
    return nullptr;
}

// The replies can no longer be told apart: the connection is closed, as
// for an odd reply to "RETR", so no byte of it is read as a later reply.
int Break(int handle, int code) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    int failure = code != 0 ? code : POP_ERROR_READ;
    PopDropConnectionOwed(s, failure);
    if (s->mailbox.pipeline != nullptr) {
        s->mailbox.pipeline->brokenCode = POP_ERROR_CLOSED;
        for (auto& c : s->mailbox.pipeline->unsent) Wipe(c.line);
        s->mailbox.pipeline->unsent.clear();
        s->mailbox.pipeline->owed.clear();
        s->mailbox.pipeline->owedBytes = 0;
    }
    return -1;
}

// Sends, in one write, the queued lines the window has room for.
int Pump(int handle) {
    PopSession* s = PopFindSession(handle);
    PopPipeline* p = PipelineOf(s);
    if (p == nullptr) return -1;
    std::string batch;
    std::deque<PopPipeline::Owed> sending;
    while (!p->unsent.empty() && static_cast<int>(p->owed.size() + sending.size()) < p->window) {
        const std::string& line = p->unsent.front().line;
        bool first = p->owed.empty() && sending.empty();
        if (!first && p->owedBytes + batch.size() + line.size() > kMostBytesInFlight) break;
        batch += line;
        PopShowLine(handle, POP_LINE_SENT, line.data(), line.size());
        sending.push_back({p->unsent.front().multiLine, line.size()});
        Wipe(p->unsent.front().line);
        p->unsent.pop_front();
    }
    if (batch.empty()) return 0;
    // The replies of these lines are owed once any byte of them is out.
    for (const PopPipeline::Owed& o : sending) p->owed.push_back(o);
    p->owedBytes += batch.size();
    int sent = 0;
    int code = 0;
    while (sent < static_cast<int>(batch.size())) {
        bool wouldBlock = false;
        int count = PopTransportSend(handle, batch.data() + sent, static_cast<int>(batch.size()) - sent, &wouldBlock);
        s = PopFindSession(handle);
        if (s == nullptr) return -1;
        if (count > 0) {
            sent += count;
            continue;
        }
        if (!wouldBlock) {
            code = PopGetLastError();
            break;
        }
        int limit = s->timeout > 0 ? s->timeout : -1;
        int ready = PopTransportWaitWritable(handle, limit);
        s = PopFindSession(handle);
        if (s == nullptr) return -1;
        if (ready != 1) {
            code = ready == 0 ? POP_ERROR_TIMEOUT : POP_ERROR_WRITE;
            break;
        }
    }
    ::explicit_bzero(batch.data(), batch.size());
    if (code == 0) return 0;
    // Part of a line may be out: the server's replies cannot be trusted.
    return Break(handle, code == POP_ERROR_TIMEOUT ? code : POP_ERROR_WRITE);
}

// Reads the current multi-line data to its end and drops it.
int Drain(int handle) {
    char sink[POP_READ_BUFFER_SIZE];
    for (;;) {
        PopSession* s = PopFindSession(handle);
        if (s == nullptr) return -1;
        if (!s->reader.InData()) return 0;
        int n = PopReadData(handle, sink, sizeof sink);
        if (n == 0) return 0;
        if (n < 0) return Break(handle, PopGetLastError());
    }
}

}  // namespace

void PopPipelineRelease(PopSession* session) {
    if (session->mailbox.pipeline == nullptr) return;
    for (auto& c : session->mailbox.pipeline->unsent) Wipe(c.line);
    delete session->mailbox.pipeline;
    session->mailbox.pipeline = nullptr;
}

int PopPipelineOpen(int handle, int window) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (PopIsBusy(s) || s->mailbox.pipeline != nullptr) return PopFail(POP_ERROR_BUSY);
    if (window < 1 || window > POP_PIPELINE_MAX_WINDOW || PopIsNonBlocking(s))
        return PopFail(POP_ERROR_INVALID_PARAMETER);
    s->mailbox.pipeline = new PopPipeline;
    s->mailbox.pipeline->window = window;
    s->exchange.busy = 1;
    return 0;
}

int PopPipelineQueue(int handle, const char* command, const char* argument, int multiLine) {
    PopSession* s = PopFindSession(handle);
    PopPipeline* p = PipelineOf(s);
    if (p == nullptr) return -1;
    if (p->brokenCode != 0 || (s->connection.connectionClosed && s->reader.readCount == 0))
        return PopFail(POP_ERROR_CLOSED);
    if (command == nullptr || command[0] == '\0') return PopFail(POP_ERROR_INVALID_PARAMETER);
    bool hasArgument = argument != nullptr && argument[0] != '\0';
    // A line break inside either would put a command on the wire that the
    // pipeline does not count.
    if (std::strpbrk(command, "\r\n") || (hasArgument && std::strpbrk(argument, "\r\n")))
        return PopFail(POP_ERROR_INVALID_PARAMETER);
    std::string line = command;
    if (hasArgument) line += std::string(" ") + argument;
    line += "\r\n";
    if (line.size() >= sizeof s->exchange.commandLine) {
        Wipe(line);
        return PopFail(POP_ERROR_INVALID_PARAMETER);
    }
    // As for a single command: no send from a handler inside a wait.
    if (net::WSAIsBlocking()) {
        Wipe(line);
        return PopFail(POP_ERROR_WRITE);
    }
    p->unsent.push_back({std::move(line), multiLine != 0});
    return Pump(handle);
}

int PopPipelineNext(int handle) {
    PopSession* s = PopFindSession(handle);
    PopPipeline* p = PipelineOf(s);
    if (p == nullptr) return -1;
    if (p->brokenCode != 0) return PopFail(p->brokenCode);
    if (Drain(handle) != 0) return -1;
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    p = s->mailbox.pipeline;
    if (p->owed.empty() && Pump(handle) != 0) return -1;
    if (p->owed.empty()) return PopFail(POP_ERROR_INVALID_PARAMETER);
    bool multiLine = p->owed.front().multiLine;
    p->owedBytes -= p->owed.front().length;
    p->owed.pop_front();
    // The next commands go out before this reply is read, so the server
    // always has work while the reply is taken in; in batches once half
    // the window is answered, so most replies cost no send.
    if (static_cast<int>(p->owed.size()) <= p->window / 2 && Pump(handle) != 0) return -1;
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    s->reader.ExpectReply();
    s->exchange.replyPending = 1;
    int positive = PopReadReply(handle);
    int code = PopGetLastError();
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (s->mailbox.pipeline == nullptr) return PopFail(POP_ERROR_INVALID_PARAMETER);  // closed by a handler
    if (code != 0) return Break(handle, code);
    if (!positive) return 0;
    if (multiLine) {
        s->reader.StartData();
        s->mailbox.bytesReceived = 0;
    }
    return 1;
}

int PopPipelineClose(int handle) {
    PopSession* s = PopFindSession(handle);
    PopPipeline* p = PipelineOf(s);
    if (p == nullptr) return -1;
    for (auto& c : p->unsent) Wipe(c.line);
    p->unsent.clear();
    // Replies lost to a failure before count as a failure here too.
    int code = p->brokenCode;
    if (code == 0 && Drain(handle) != 0) code = PopGetLastError();
    for (s = PopFindSession(handle);
         code == 0 && s != nullptr && s->mailbox.pipeline != nullptr && !s->mailbox.pipeline->owed.empty();
         s = PopFindSession(handle)) {
        if (PopPipelineNext(handle) < 0 || Drain(handle) != 0) code = PopGetLastError();
    }
    s = PopFindSession(handle);
    if (s == nullptr) return -1;
    PopPipelineRelease(s);
    s->exchange.busy = 0;
    return code != 0 ? PopFail(code) : 0;
}
