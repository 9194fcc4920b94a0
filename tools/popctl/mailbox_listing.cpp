#include "tools/popctl/mailbox_listing.h"

#include "library/popclient.h"
#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstdlib>
#include <map>

namespace {

// The lines of the multi-line answer to command, without their line ends;
// false on "-ERR". Throws when the exchange or the reading fails.
bool ReadLines(int handle, const char* command, std::vector<std::string>& lines) {
    if (!PopSendCommand(handle, command, nullptr)) {
        // A recorded error means the exchange itself failed; none recorded means the server
        // answered "-ERR", which the caller judges.
        if (PopGetLastError() != 0) ThrowLibraryError(handle, POP_ERROR_UNEXPECTED_REPLY, command);
        return false;
    }
    PopSetMultiLine(handle, 1);
    std::string text;
    char buffer[16384];
    for (int n; (n = PopReadData(handle, buffer, sizeof buffer)) != 0;) {
        // The handle is left out because the last reply was the positive one to the command, not
        // the cause of this failure.
        if (n < 0) ThrowLibraryError(-1, POP_ERROR_READ, command);
        text.append(buffer, static_cast<size_t>(n));
    }
    // Split only once all the data is in, since a line may straddle two reads. "1 120\r\n2 90\r\n"
    // gives "1 120" and "2 90", with no empty line after the last LF; an unended last line is
    // kept.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return true;
}

// "n rest": n and rest (blanks between them skipped), or n = 0.
int Numbered(const std::string& line, std::string& rest) {
    char* end = nullptr;
    long n = std::strtol(line.c_str(), &end, 10);
    // The number must be from 1 to 0x7FFFFFFF, so that it fits an int, and a blank must follow: "3
    // 1200" gives 3 and "1200", while "3" or "3x" gives 0.
    if (end == line.c_str() || n <= 0 || n > 0x7FFFFFFF || (*end != ' ' && *end != '\t')) return 0;
    while (*end == ' ' || *end == '\t') ++end;
    rest = end;
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
    return static_cast<int>(n);
}

}  // namespace

std::vector<ListedMessage> ListMailbox(int handle, bool withUids) {
    std::vector<std::string> lines;
    if (!ReadLines(handle, "LIST", lines)) ThrowLibraryError(handle, POP_ERROR_UNEXPECTED_REPLY, "LIST");
    std::vector<ListedMessage> messages;
    for (const std::string& line : lines) {
        std::string rest;
        int number = Numbered(line, rest);
        char* end = nullptr;
        errno = 0;
        long long size = number > 0 ? std::strtoll(rest.c_str(), &end, 10) : -1;
        // A size beyond 63 bits is no size, not the largest one.
        if (number <= 0 || end == rest.c_str() || size < 0 || errno == ERANGE)
            ThrowOwnError("the server's LIST line \"" + line + "\" is not \"number size\"", EX_PROTOCOL);
        messages.push_back({number, size, ""});
    }
    if (!withUids) return messages;
    lines.clear();
    if (!ReadLines(handle, "UIDL", lines)) return messages;
    std::map<int, std::string> uids;
    for (const std::string& line : lines) {
        std::string uid;
        int number = Numbered(line, uid);
        if (number > 0 && !uid.empty()) uids[number] = uid;
    }
    for (ListedMessage& m : messages) {
        auto found = uids.find(m.number);
        if (found != uids.end()) m.uid = found->second;
    }
    return messages;
}

bool ServerHasCapability(int handle, const std::string& capability) {
    int listed = PopHasCapability(handle, capability.c_str());
    // Negative means the question failed, which must not pass for a missing capability.
    if (listed < 0) ThrowLibraryError(-1, POP_ERROR_READ, "CAPA");
    return listed == 1;
}
