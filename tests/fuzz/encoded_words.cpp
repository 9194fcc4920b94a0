// Encoded words in a header text: any input decodes without a fault; text
// without "=?" comes out as it went in; a decoded word adds no control
// character; and the result converts to a single-byte locale charset.
#include "tools/popctl/encoded_words.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "encoded words: %s\n", what);
        std::abort();
    }
}

int Controls(const std::string& s) {
    int n = 0;
    for (char c : s) n += static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    std::string shown = DecodeEncodedWords(value);
    if (value.find("=?") == std::string::npos) Check(shown == value, "plain text changed");
    Check(Controls(shown) <= Controls(value), "a word added a control character");
    FromUtf8(shown, "ISO-8859-1");
    return 0;
}
