// A message's wire line ends (CR LF) as a local mail store keeps them (LF).
#include "tools/popctl/delivery/delivery.h"

void LfLineEnds::Convert(const char* data, std::size_t size, std::string& out) {
    out.reserve(out.size() + size + 1);
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        // A CR is written only once the next byte shows it is not a line end.
        if (heldCr_ && c != '\n') out += '\r';
        heldCr_ = c == '\r';
        if (!heldCr_) out += c;
    }
}

void LfLineEnds::Finish(std::string& out) {
    if (heldCr_) out += '\r';
    heldCr_ = false;
}
