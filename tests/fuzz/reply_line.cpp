// Reply classification, the greeting's APOP timestamp and the response
// code on any line, against their rules written out plainly; the timestamp
// and the code also into buffers of every size, each exactly as large as it
// says.
#include "library/reply_line.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "reply line: %s\n", what);
        std::abort();
    }
}

bool StartsWithFolded(const std::string& line, const char* word) {
    size_t length = std::strlen(word);
    if (line.size() < length) return false;
    for (size_t i = 0; i < length; ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
    return true;
}

// The timestamp rule: from the first "<" at most size - 1 characters, cut
// after the first ">"; empty without ">" or without "@"; untouched without "<".
std::string ExpectedTimestamp(const std::string& text, size_t size, const std::string& before) {
    size_t open = text.find('<');
    if (open == std::string::npos) return before;
    std::string taken = text.substr(open, size - 1);
    size_t close = taken.find('>');
    if (close == std::string::npos) return "";
    taken.resize(close + 1);
    return taken.find('@') == std::string::npos ? "" : taken;
}

// The response code rule: "[" at the very start, then levels of printable
// characters (no blank, "[", "]" or "/") joined by single "/", then "]";
// the code (without brackets) only when it fits in size - 1 characters.
std::string ExpectedCode(const std::string& text, size_t size) {
    if (text.empty() || text[0] != '[') return "";
    size_t close = text.find(']');
    if (close == std::string::npos) return "";
    std::string code = text.substr(1, close - 1);
    if (code.empty() || code.front() == '/' || code.back() == '/' || code.find("//") != std::string::npos) return "";
    for (char c : code) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '[') return "";
    }
    return code.size() < size ? code : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    size_t bufferSize = input.ConsumeIntegralInRange<size_t>(1, 160);
    std::string line = input.ConsumeRemainingBytesAsString();
    line.resize(std::strlen(line.c_str()));  // the reader hands over a zero-ended text

    int positive = -1;
    const char* text = nullptr;
    int recognised = PopClassifyReply(line.c_str(), &positive, &text);
    bool ok = StartsWithFolded(line, "+OK");
    bool err = StartsWithFolded(line, "-ERR");
    Check(recognised == ((ok || err) ? 1 : 0), "status word recognised");
    if (recognised) {
        Check(positive == (ok ? 1 : 0), "status");
        size_t skip = std::min(line.size(), ok ? size_t{4} : size_t{5});
        Check(text == line.c_str() + skip, "text after the status word");
    } else {
        Check(positive == -1 && text == nullptr, "nothing set for an unrecognised line");
    }

    // The timestamp buffer holds a text from before; it must stay when
    // there is no "<".
    std::unique_ptr<char[]> stamp(new char[bufferSize]);
    std::string before = std::string("old").substr(0, bufferSize - 1);
    std::memcpy(stamp.get(), before.c_str(), before.size() + 1);
    PopTakeTimestamp(line.c_str(), stamp.get(), bufferSize);
    Check(std::memchr(stamp.get(), 0, bufferSize) != nullptr, "timestamp ends within its buffer");
    Check(stamp.get() == ExpectedTimestamp(line, bufferSize, before), "timestamp");

    std::unique_ptr<char[]> code(new char[bufferSize]);
    code[0] = 'x';
    int found = PopTakeResponseCode(line.c_str(), code.get(), bufferSize);
    std::string expected = ExpectedCode(line, bufferSize);
    Check(std::memchr(code.get(), 0, bufferSize) != nullptr, "code ends within its buffer");
    Check(found == (expected.empty() ? 0 : 1), "code found");
    Check(code.get() == expected, "code");
    return 0;
}
