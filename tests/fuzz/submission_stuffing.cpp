// A submission's dot-stuffing read back through the data reader: any text
// submitted with "XTND XMIT" through a real session goes to a peer in this
// process that finds the end and undoes the stuffing with the library's own
// decoder. It must get the text back exactly, with bare LFs as CR LF and a
// last line ended, and the end must come where the submission ends.
#include "library/multiline_decoder.h"
#include "library/popclient.h"
#include "module/resources.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "submission: %s\n", what);
        std::abort();
    }
}

// The peer: greets, then answers each "XTND XMIT" and reads the data up to
// its end through the decoder.
class Peer {
public:
    Peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        Check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(listener_, 1) == 0 &&
                  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
              "the peer cannot listen");
        port_ = ntohs(address.sin_port);
        std::thread([this] { Run(); }).detach();
    }
    int Port() const { return port_; }
    // What the last submission decoded to.
    std::string Decoded() {
        std::lock_guard guard(lock_);
        return decoded_;
    }

private:
    void Write(const char* text) {
        size_t length = std::strlen(text);
        Check(::send(connection_, text, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length), "the peer's write");
    }
    // One byte at a time from the connection; false when it closed.
    bool Next(char* c) {
        if (at_ == have_) {
            ssize_t count = ::recv(connection_, buffer_, sizeof buffer_, 0);
            if (count <= 0) return false;
            have_ = static_cast<size_t>(count);
            at_ = 0;
        }
        *c = buffer_[at_++];
        return true;
    }
    void Run() {
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        Check(connection_ >= 0, "the peer's accept");
        Write("+OK ready\r\n");
        for (;;) {
            std::string line;
            char c;
            while (Next(&c) && c != '\n') line += c;
            if (line != "XTND XMIT\r") return;
            Write("+OK send it\r\n");
            // The data through the decoder, fed as it arrives.
            DataDecoder d{};
            d.dataMode = POP_MODE_8BIT;
            d.multiLine = 1;
            d.terminatorMatch = 2;
            std::string text;
            char out[512];
            for (;;) {
                if (at_ == have_) {
                    ssize_t count = ::recv(connection_, buffer_, sizeof buffer_, 0);
                    if (count <= 0) return;
                    have_ = static_cast<size_t>(count);
                    at_ = 0;
                }
                DecodeResult r = DecodeData(d, buffer_ + at_, static_cast<int>(have_ - at_), out, sizeof out);
                at_ += static_cast<size_t>(r.consumed);
                text.append(out, static_cast<size_t>(r.delivered));
                if (r.stop == DecodeStop::EndOfData) break;
            }
            // Nothing may follow the end before the next command.
            Check(at_ == have_, "bytes after the terminating line");
            {
                std::lock_guard guard(lock_);
                decoded_ = text;
            }
            Write("+OK stored\r\n");
        }
    }

    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
    char buffer_[4096];
    size_t at_ = 0;
    size_t have_ = 0;
    std::mutex lock_;
    std::string decoded_;
};

Peer* peer = nullptr;
int session = -1;
std::string path;

// The text as it must arrive: lines end in CR LF, the last one too.
std::string Expected(const std::string& text) {
    std::string out;
    char last = 0;
    for (char c : text) {
        if (c == '\n' && last != '\r') out += '\r';
        out += c;
        last = c;
    }
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PopStartup(PopResourceModule());
    PopInitialize(nullptr);
    peer = new Peer;
    session = PopConnect("127.0.0.1", peer->Port(), 10);
    Check(session >= 0, "connect");
    // The terminating line is a small write behind the data; without this
    // each input would wait for the peer's delayed acknowledgement.
    int on = 1;
    ::setsockopt(static_cast<int>(PopGetSocket(session)), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    path = "/tmp/fuzz-submission-" + std::to_string(::getpid());
    std::atexit([] { std::remove(path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    }
    Check(PopSubmitMessage(session, path.c_str()) == 0, "the submission failed");
    Check(peer->Decoded() == Expected(text), "the text read back differs");
    return 0;
}
