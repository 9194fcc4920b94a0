// The server's capabilities (RFC 2449 "CAPA"), our own extension: asked
// once and kept, asked again after STLS and after a login.
#include "library/session.h"
#include "library/text_forms.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

struct PopCapabilities {
    bool refused = false;             // "-ERR": a server without CAPA
    std::vector<std::string> lines;  // one capability each, without its line end
};

namespace {

// A hostile server could send a list without end; what lies beyond this is
// read and dropped.
constexpr size_t kMaxListBytes = 64 * 1024;

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

bool SameWord(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// Asks "CAPA" and reads the whole answer; null on failure with the code
// recorded.
PopCapabilities* Ask(int handle) {
    auto* kept = new PopCapabilities;
    if (!PopSendCommand(handle, "CAPA", nullptr)) {
        if (PopGetLastError() != 0) {
            delete kept;
            return nullptr;
        }
        kept->refused = true;
    } else {
        PopSetMultiLine(handle, 1);
        std::string text;
        char buffer[4096];
        for (int n; (n = PopReadData(handle, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                delete kept;
                return nullptr;
            }
            if (text.size() < kMaxListBytes) text.append(buffer, static_cast<size_t>(n));
        }
        kept->lines = SplitLines(text);
    }
    return kept;
}

// The kept answer, asking "CAPA" first when none is kept; null on failure
// with the code recorded.
PopCapabilities* Capabilities(int handle) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return nullptr;
    if (s->mailbox.capabilities != nullptr) return s->mailbox.capabilities;
    if (PopIsBusy(s)) {
        PopSetLastError(POP_ERROR_BUSY);
        return nullptr;
    }
    int previous = PopGetLastError();
    // The list is read in blocking mode, as a store is: a lent window is
    // taken back for the question and lent again.
    HWND window = s->connection.asyncWindow;
    UINT message = s->connection.asyncMessage;
    if (window != nullptr && PopAttachWindow(handle, nullptr, 0) != 0) return nullptr;
    PopCapabilities* kept = Ask(handle);
    int code = PopGetLastError();
    if (window != nullptr && PopFindSession(handle) != nullptr && PopAttachWindow(handle, window, message) != 0) {
        delete kept;
        return nullptr;
    }
    s = PopFindSession(handle);
    if (s == nullptr || kept == nullptr) {
        delete kept;
        PopSetLastError(s == nullptr ? POP_ERROR_INVALID_HANDLE : code);
        return nullptr;
    }
    PopForgetCapabilities(s);
    s->mailbox.capabilities = kept;
    PopSetLastError(previous);
    return kept;
}

}  // namespace

void PopForgetCapabilities(PopSession* session) {
    delete session->mailbox.capabilities;
    session->mailbox.capabilities = nullptr;
}

int PopGetCapabilities(int handle, char* buffer, int size) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    if (buffer != nullptr && size < 1) return PopFail(POP_ERROR_INVALID_PARAMETER);
    PopCapabilities* kept = Capabilities(handle);
    if (kept == nullptr) return -1;
    std::string list;
    for (const std::string& line : kept->lines) list += line + "\r\n";
    if (buffer != nullptr) {
        size_t length = list.size() < static_cast<size_t>(size - 1) ? list.size() : static_cast<size_t>(size - 1);
        std::memcpy(buffer, list.data(), length);
        buffer[length] = '\0';
    }
    return static_cast<int>(list.size());
}

int PopGetCapabilities(int handle, char16_t* buffer, int size) {
    if (buffer != nullptr && size < 1) {
        char none[1];
        return PopGetCapabilities(handle, none, size);  // records the code
    }
    int length = PopGetCapabilities(handle, static_cast<char*>(nullptr), 0);
    if (length < 0) return -1;
    std::string narrow(static_cast<size_t>(length) + 1, '\0');
    PopGetCapabilities(handle, narrow.data(), length + 1);
    // UTF-16 never needs more units than the text has bytes.
    std::u16string wide(static_cast<size_t>(length) + 1, u'\0');
    int units = CopyToWide(narrow.c_str(), wide.data(), length + 1);
    if (buffer != nullptr) CopyToWide(narrow.c_str(), buffer, size);
    return units;
}

int PopHasCapability(int handle, const char* capability) {
    PopSession* s = PopFindSession(handle);
    if (s == nullptr) return -1;
    std::vector<std::string> wanted = Words(capability != nullptr ? capability : "");
    if (wanted.empty()) return PopFail(POP_ERROR_INVALID_PARAMETER);
    PopCapabilities* kept = Capabilities(handle);
    if (kept == nullptr) return -1;
    for (const std::string& line : kept->lines) {
        std::vector<std::string> words = Words(line);
        if (words.empty() || !SameWord(words[0], wanted[0])) continue;
        bool all = true;
        for (size_t i = 1; i < wanted.size() && all; ++i) {
            bool found = false;
            for (size_t j = 1; j < words.size() && !found; ++j) found = SameWord(words[j], wanted[i]);
            all = found;
        }
        if (all) return 1;
    }
    return 0;
}

int PopHasCapability(int handle, const char16_t* capability) {
    NarrowText narrow(capability);
    return PopHasCapability(handle, narrow.get());
}
