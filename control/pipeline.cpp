// Our own: the library's pipeline for a host, so a window of commands is
// in flight at once (blocking mode only). Each reply is taken with
// PipelineNext, its sign then read from ResultCode and its text from
// ResultString; a "+OK" to a multi-line command leaves the session in its
// data, read with the data members as after GetMessage.
#include "control/pop_client_ctrl.h"

#include "library/popclient.h"

// A library result as the method's: 0, or the code through ReportError. A
// failure inside the window closes the connection: IsClosed shows it at
// once, not only once the close notification has been dispatched.
short CPopClientCtrl::PipelineResult(int result) {
    if (result != -1) return 0;
    if (sessionHandle != -1 && PopGetSocket(sessionHandle) == POP_INVALID_SOCKET) closedFlag = true;
    return ReportError();
}

short CPopClientCtrl::PipelineOpen(short window) {
    if (PopPipelineOpen(sessionHandle, window) == -1) return PipelineResult(-1);
    pipelineHandle = sessionHandle;
    return 0;
}

short CPopClientCtrl::PipelineQueue(std::string command, std::optional<std::string> argument,
                                    std::optional<bool> multiLine) {
    const std::string text = argument.value_or(std::string());
    // The library reads C texts: a zero would send a line cut short of the
    // one asked for.
    if (command.find('\0') != std::string::npos || text.find('\0') != std::string::npos) {
        PopSetLastError(POP_ERROR_INVALID_PARAMETER);
        return ReportError();
    }
    return PipelineResult(
        PopPipelineQueue(sessionHandle, command.c_str(), text.c_str(), multiLine.value_or(false) ? 1 : 0));
}

// 0 for a reply read, "+OK" or "-ERR" (ResultCode tells them apart).
short CPopClientCtrl::PipelineNext() { return PipelineResult(PopPipelineNext(sessionHandle)); }

// The pipeline is closed however the close ends.
short CPopClientCtrl::PipelineClose() {
    int result = PopPipelineClose(sessionHandle);
    if (pipelineHandle == sessionHandle) pipelineHandle = -1;
    return PipelineResult(result);
}
