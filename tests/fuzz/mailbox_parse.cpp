// The readers of the STAT, LIST, UIDL and "XTND XLST" replies and of the
// sender in a "From" value: any text must be read without a fault and
// without leaving its buffer, and well-formed replies built from the input
// (numbers, runs of blanks before and between the fields, identifiers,
// trailing text) must give exactly the values they were built from.
#include "library/mailbox_parse.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "mailbox reply reader: %s\n", what);
        std::abort();
    }
}

// A zero-ended copy in a block of exactly its size.
std::unique_ptr<char[]> Copy(const std::string& text) {
    std::unique_ptr<char[]> block(new char[text.size() + 1]);
    std::memcpy(block.get(), text.c_str(), text.size() + 1);
    return block;
}

std::string Blanks(FuzzedDataProvider& input, size_t least) {
    std::string run(least + input.ConsumeIntegralInRange<size_t>(0, 3), ' ');
    for (char& c : run)
        if (input.ConsumeBool()) c = '\t';
    return run;
}

// Text that may follow the values: empty, or a blank and anything.
std::string Trailer(FuzzedDataProvider& input) {
    if (!input.ConsumeBool()) return "";
    return Blanks(input, 1) + input.ConsumeRandomLengthString(40);
}

// The value of the digits at *at, or false when it does not fit 63 bits.
bool DecimalPrefix(const std::string& text, size_t* at, int64_t* value) {
    bool fits = true;
    int64_t result = 0;
    for (; *at < text.size() && text[*at] >= '0' && text[*at] <= '9'; ++*at) {
        int digit = text[*at] - '0';
        if (result > (INT64_MAX - digit) / 10) fits = false;
        if (fits) result = result * 10 + digit;
    }
    *value = result;
    return fits;
}

void StatRule(const std::string& reply) {
    // First run of digits, then the next one, within the 511 characters
    // kept; no count, or a number beyond 63 bits, is no answer.
    std::string text = reply.substr(0, 511);
    text.resize(std::strlen(text.c_str()));
    size_t at = 0;
    while (at < text.size() && !PopIsDigit(text[at])) ++at;
    bool read = at < text.size();
    int64_t count = 0;
    int64_t size = 0;
    if (read) read = DecimalPrefix(text, &at, &count);
    while (at < text.size() && !PopIsDigit(text[at])) ++at;
    if (read) read = DecimalPrefix(text, &at, &size);
    int64_t gotCount = -1;
    int64_t gotSize = -1;
    auto block = Copy(reply);
    bool gotRead = PopParseStat(block.get(), &gotCount, &gotSize);
    Check(gotRead == read, "STAT read or refused");
    if (read) Check(gotCount == count && gotSize == size, "STAT values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:  // STAT, any text
        StatRule(input.ConsumeRemainingBytesAsString());
        break;
    case 1: {  // STAT, well formed
        int64_t count = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
        int64_t octets = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
        std::string reply = std::to_string(count) + Blanks(input, 1) + std::to_string(octets) + Trailer(input);
        int64_t gotCount = -1;
        int64_t gotSize = -1;
        auto block = Copy(reply);
        Check(PopParseStat(block.get(), &gotCount, &gotSize) && gotCount == count && gotSize == octets,
              "STAT of a well-formed reply");
        break;
    }
    case 2: {  // LIST n: well formed, then the same reader on any text
        uint32_t number = input.ConsumeIntegral<uint32_t>();
        int64_t octets = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
        std::string reply =
            Blanks(input, 0) + std::to_string(number) + Blanks(input, 1) + std::to_string(octets) + Trailer(input);
        auto block = Copy(reply);
        int64_t got = -1;
        Check(PopParseListSize(block.get(), &got) && got == octets, "LIST size of a well-formed reply");
        auto any = Copy(input.ConsumeRemainingBytesAsString());
        PopParseListSize(any.get(), &got);
        break;
    }
    case 3: {  // UIDL n: an identifier of printable characters without blanks
        uint32_t number = input.ConsumeIntegral<uint32_t>();
        std::string uid = input.ConsumeRandomLengthString(200);
        for (char& c : uid) c = static_cast<char>(0x21 + static_cast<unsigned char>(c) % 0x5E);
        if (uid.empty()) uid = "u";
        std::string reply = Blanks(input, 0) + std::to_string(number) + Blanks(input, 1) + uid + Blanks(input, 0) + "\r\n";
        char out[128];
        auto block = Copy(reply);
        int length = PopParseUid(block.get(), out);
        std::string expected = uid.substr(0, 127);
        Check(length == static_cast<int>(expected.size()) && expected == out, "UIDL identifier");
        break;
    }
    case 4: {  // UIDL n, any text
        char out[128];
        std::memset(out, 'x', sizeof out);
        auto block = Copy(input.ConsumeRemainingBytesAsString());
        int length = PopParseUid(block.get(), out);
        Check(length >= 0 && length <= 127 && out[length] == 0 && std::strlen(out) == size_t(length), "UIDL length");
        // Trailing white space goes before the cut to 127 characters.
        Check(length == 0 || length == 127 || !PopIsSpace(out[length - 1]), "UIDL trailing white space");
        break;
    }
    case 5: {  // one "XTND XLST" line: well formed, then any text
        bool terminator = input.ConsumeBool();
        std::string value = input.ConsumeRandomLengthString(120);
        for (char& c : value) c = static_cast<char>(0x21 + static_cast<unsigned char>(c) % 0x5E);
        for (char& c : value)
            if (c == ':') c = ';';
        std::string line = terminator ? "." + Blanks(input, 0) + "\r\n"
                                      : std::to_string(input.ConsumeIntegral<uint16_t>()) + " From:" +
                                            Blanks(input, 0) + value + Blanks(input, 0) + "\r\n";
        auto block = Copy(line);
        const char* got = nullptr;
        size_t length = 0;
        bool isValue = PopParseListLine(block.get(), &got, &length);
        if (terminator) {
            Check(!isValue, "the terminating line");
        } else {
            Check(isValue && std::string(got, length) == value, "XLST value");
        }
        std::string any = input.ConsumeRemainingBytesAsString();
        auto anyBlock = Copy(any);
        if (PopParseListLine(anyBlock.get(), &got, &length)) {
            Check(got >= anyBlock.get() && got + length <= anyBlock.get() + any.size() && std::strlen(got) == length,
                  "XLST value inside its line");
        }
        break;
    }
    case 6: {  // the sender in a "From" value
        std::string value = input.ConsumeRemainingBytesAsString();
        value.resize(std::strlen(value.c_str()));
        auto block = Copy(value);
        const char* start = nullptr;
        size_t length = 0;
        PopPickSender(block.get(), &start, &length);
        std::string expected = value;
        size_t open = value.find('<');
        char close = '>';
        if (open == std::string::npos) {
            open = value.find('(');
            close = ')';
        }
        if (open != std::string::npos) {
            size_t end = value.find(close, open + 1);
            expected = value.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
        }
        Check(start >= block.get() && std::string(start, length) == expected, "sender");
        break;
    }
    }
    return 0;
}
