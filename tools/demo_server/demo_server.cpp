/*
 * Serves a folder of mail over POP3 from memory, with a small password-changing service beside it.
 * Start loads the messages, opens the listening sockets, makes the certificates and fills the
 * server's info; it has to succeed before Run is called. Run polls the listeners and gives each
 * accepted client a thread, which reads command lines through a Connection and answers them.
 * Threads meet only in State: its lock guards the mailbox, the password and the list of open
 * descriptors, while a login's message numbers and deletion marks belong to that session until
 * QUIT. Stop, or the last counted session, wakes Run through a pipe.
 */
#include "tools/demo_server/demo_server.h"

#include "tools/demo_server/demo_certificates.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Tested only while the buffer holds no line end, so it bounds memory rather than the exact line
// length: with 4096 bytes buffered one more read of 4096 is still allowed.
constexpr std::size_t kMaxLine = 4096;
// Applies to each single receive or send on the socket, not to the session as a whole.
constexpr int kIdleSeconds = 60;

// Messages are appended and flagged but not erased from the mailbox, so an index taken at login
// stays valid for the whole session.
struct Message {
    std::string uid;
    std::string text;  // CR LF line ends
    // Set at QUIT. Later logins skip the message, but a session that already lists it can still
    // read its text.
    bool deleted = false;
};

// Bare LF becomes CR LF, so sizes and bytes are what a POP3 server sends.
std::string ToCrLf(const std::string& in) {
    // "a\nb" becomes "a\r\nb\r\n": the last line is closed too, which Stuffed relies on to put its
    // final dot on a line of its own. Empty input stays empty.
    std::string out;
    out.reserve(in.size() + in.size() / 40);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
        out += in[i];
    }
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    return out;
}

std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and a plain char above 0x7F may be
    // negative, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The value of a header field (continuation lines joined), or "" when absent.
bool HeaderField(const std::string& text, const std::string& field, std::string& value) {
    // The first matching field wins and case is ignored. When the field is absent the result is
    // false and value is left as it was.
    std::size_t pos = 0;
    const std::string want = Upper(field) + ":";
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        if (end == pos) return false;  // end of the header
        std::string line = text.substr(pos, end - pos);
        // Without a final CR LF this passes the end of the text, and the loop condition then stops
        // the search.
        pos = end + 2;
        if (Upper(line.substr(0, want.size())) != want) continue;
        value = line.substr(want.size());
        // A folded line keeps its own leading blank and gets one more: "Subject: a" followed by "
        // b" gives "a  b" with two spaces.
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
            end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            value += ' ';
            value.append(text, pos, end - pos);
            pos = end + 2;
        }
        std::size_t first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? "" : value.substr(first);
        return true;
    }
    return false;
}

// Two lower-case digits per byte, so MD5's 16 bytes give 32 characters. APOP compares this text
// exactly, so a digest sent in upper case does not match.
std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string RandomText(int bytes) {
    std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
    RAND_bytes(raw.data(), bytes);
    // The alphabet leaves out characters that are easily confused when read, such as l, I, O, 0
    // and 1. It has 24 + 24 + 8 = 56 entries, and the modulus below must change with it.
    static const char* alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    for (unsigned char c : raw) out += alphabet[c % 56];
    return out;
}

// Returns a listening descriptor that the caller must close, or -1. Port 0 lets the kernel choose
// a free port, which BoundPort reads back.
int Listen(const std::string& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port in host byte order; the only way to learn it when Listen was given port 0.
int BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// One client connection: a line reader over the socket or a TLS layer on it.
class Connection {
public:
    // Takes over fd, which the destructor closes. The context is only borrowed, and may be null
    // for a connection that never calls StartTls.
    Connection(int fd, SSL_CTX* tls) : fd_(fd), tls_(tls) {
        timeval tv{kIdleSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Every reply is written whole; nothing is gained by waiting to merge.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The TLS closing alert needs the socket, so it goes out before the close. SSL_free leaves the
    // descriptor open because SSL_set_fd does not hand over its ownership.
    ~Connection() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool StartTls() {
        buffer_.clear();  // nothing read before the handshake counts after it
        ssl_ = SSL_new(tls_);
        if (!ssl_) return false;
        SSL_set_fd(ssl_, fd_);
        // On failure ssl_ goes back to null, so Secure() stays false and the destructor sends no
        // closing alert for a session that never began. The callers end the conversation then.
        if (SSL_accept(ssl_) != 1) {
            SSL_free(ssl_);
            ssl_ = nullptr;
            return false;
        }
        return true;
    }
    bool Secure() const { return ssl_ != nullptr; }
    bool Pending() const { return !buffer_.empty(); }
    // Loops because a send may take only part of the data. False means that the peer is gone or
    // the time-out has passed, and the caller should give up the connection. The TLS branch cannot
    // pass MSG_NOSIGNAL, which is why Start ignores SIGPIPE.
    bool Write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            long n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                          : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // A line without its CR LF; false at the end of the stream, on a
    // time-out or for a line longer than any command.
    bool ReadLine(std::string& line) {
        // The buffer is searched before the socket is read, so several commands arriving in one
        // packet are answered one after the other without waiting for more data.
        for (;;) {
            std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                // The CR is optional, so a client that ends its lines with a bare LF is understood
                // too.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                buffer_.erase(0, end + 1);
                return true;
            }
            if (buffer_.size() > kMaxLine) return false;
            char chunk[4096];
            long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly close by the peer and a negative value is an error or time-out. A
            // partial line left in the buffer is dropped in both cases.
            if (n <= 0) {
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    int Descriptor() const { return fd_; }

private:
    int fd_;
    SSL_CTX* tls_;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

}  // namespace

// Outlives the serving threads, since Run joins them before it returns. Apart from the password,
// settings and info are fixed once Start is done, so threads read them without the lock.
struct DemoServer::State {
    DemoServerSettings settings;
    DemoServerInfo info;
    DemoCertificates certificates;
    std::string directory;
    // -1 means not open. listenPassword may stay so for the whole run, and both the destructor and
    // Run test for it.
    int listenPlain = -1, listenTls = -1, listenPassword = -1;
    // Run polls the first end; Wake writes to the second.
    int stopPipe[2] = {-1, -1};
    std::mutex lock;  // the mailbox, the password, the connection list
    std::vector<Message> mailbox;
    std::vector<int> open;  // descriptors of live connections
    std::atomic<int> sessionsEnded{0};
    std::atomic<bool> stopping{false};
    // Numbers submitted messages for their unique ids, "sent-1" first. Changed only with the lock
    // held.
    int submitted = 0;

    void ServePop(int fd, bool implicit);
    void ServePassword(int fd);
    void SessionEnded() {
        // The atomic increment gives each ending thread its own number, so the limit is noticed
        // even when two sessions end together. Password connections do not come here and are not
        // counted.
        int ended = ++sessionsEnded;
        if (settings.sessions > 0 && ended >= settings.sessions) Wake();
    }
    // The byte's value means nothing; its arrival makes poll return at once. write is a call POSIX
    // permits in a signal handler, which Stop depends on.
    void Wake() {
        char c = 1;
        ssize_t ignored = ::write(stopPipe[1], &c, 1);
        (void)ignored;
    }
};

namespace {

// The POP3 conversation of one client.
class PopDialog {
public:
    // Holds references only, so the server state and the connection must both outlive the dialog.
    PopDialog(DemoServer::State& server, Connection& c) : server_(server), c_(c) {}

    void Run(bool implicit) {
        if (implicit && !c_.StartTls()) return;
        // APOP hashes exactly this text, angle brackets included, so the greeting and the later
        // check must use the same string. The random part makes a digest from one session useless
        // in another.
        timestamp_ = "<" + std::to_string(::getpid()) + "." + RandomText(8) + "@popctl-demo>";
        if (!c_.Write("+OK popctl demo server ready " + timestamp_ + "\r\n")) return;
        std::string line;
        while (c_.ReadLine(line)) {
            // "LIST 3" splits into "LIST" and "3"; without a space the whole line is the command
            // and the argument is empty.
            std::string command = line.substr(0, line.find(' '));
            std::string argument = command.size() < line.size() ? line.substr(command.size() + 1) : "";
            command = Upper(command);
            // These commands are two words long: "XTND XLST Subject 2" becomes the command "XTND
            // XLST" with the argument "Subject 2".
            if (command == "XTND") {
                std::string sub = argument.substr(0, argument.find(' '));
                command += " " + Upper(sub);
                argument = sub.size() < argument.size() ? argument.substr(sub.size() + 1) : "";
            }
            // Only QUIT carries the deletion marks over to the mailbox. A connection that drops or
            // times out leaves the loop without doing so, and its marked messages stay.
            if (command == "QUIT") {
                Quit();
                return;
            }
            if (!Handle(command, argument)) return;
        }
    }

private:
    bool Ok(const std::string& text) { return c_.Write(text.empty() ? "+OK\r\n" : "+OK " + text + "\r\n"); }
    bool Err(const std::string& text) { return c_.Write("-ERR " + text + "\r\n"); }

    // The result tells whether the conversation can go on, not whether the command succeeded: a
    // refusal sent with Err still returns true.
    bool Handle(const std::string& command, const std::string& argument) {
        if (command == "CAPA") {
            std::string list = "+OK capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\n";
            if (!c_.Secure()) list += "STLS\r\n";
            return c_.Write(list + "XTND XLST\r\nXTND XMIT\r\nXSENDER\r\n.\r\n");
        }
        if (command == "NOOP") return Ok("");
        // Everything below uses drop_ and marked_, which are filled at login.
        if (!loggedIn_) return Authorization(command, argument);
        if (command == "STAT") {
            std::size_t count = 0, size = 0;
            std::lock_guard<std::mutex> guard(server_.lock);
            for (std::size_t i = 0; i < drop_.size(); ++i) {
                if (!marked_[i]) ++count, size += server_.mailbox[drop_[i]].text.size();
            }
            return Ok(std::to_string(count) + " " + std::to_string(size));
        }
        if (command == "LIST" || command == "UIDL") {
            bool uidl = command == "UIDL";
            std::lock_guard<std::mutex> guard(server_.lock);
            // Shared by both listings. It refers to an element of the mailbox, which another
            // session's submission may reallocate, so the lock must be held while it runs.
            auto item = [&](std::size_t i) {
                const Message& m = server_.mailbox[drop_[i]];
                return std::to_string(i + 1) + " " + (uidl ? m.uid : std::to_string(m.text.size()));
            };
            if (!argument.empty()) {
                std::size_t i;
                if (!Number(argument, i)) return Err("no such message");
                return Ok(item(i));
            }
            std::string out = "+OK list follows\r\n";
            for (std::size_t i = 0; i < drop_.size(); ++i) {
                // Marked messages are left out without renumbering: with 2 of 3 marked, the list
                // shows 1 and 3.
                if (!marked_[i]) out += item(i) + "\r\n";
            }
            return c_.Write(out + ".\r\n");
        }
        if (command == "RETR" || command == "TOP") {
            std::istringstream in(argument);
            std::string number;
            // RETR leaves this at -1, which Stuffed takes as the whole message. "TOP 2 0" gives
            // the header and the blank line after it.
            long lines = -1;
            in >> number;
            if (command == "TOP" && !(in >> lines && lines >= 0)) return Err("usage: TOP message lines");
            std::size_t i;
            std::string text;
            {
                std::lock_guard<std::mutex> guard(server_.lock);
                if (!Number(number, i)) return Err("no such message");
                // Copied so that the lock is free again during the write; a slow client fetching a
                // large message does not hold up the others.
                text = server_.mailbox[drop_[i]].text;
            }
            // Status line and message in one write: split, Nagle's rule holds
            // the second part until the client's delayed acknowledgement.
            return c_.Write("+OK " + std::to_string(text.size()) + " octets\r\n" + Stuffed(text, lines));
        }
        if (command == "DELE") {
            std::size_t i;
            std::lock_guard<std::mutex> guard(server_.lock);
            if (!Number(argument, i)) return Err("no such message");
            // The mark is private to this session, so other clients still see the message until
            // QUIT.
            marked_[i] = true;
            return Ok("message " + argument + " deleted");
        }
        if (command == "RSET") {
            std::fill(marked_.begin(), marked_.end(), false);
            return Ok("maildrop has " + std::to_string(drop_.size()) + " messages");
        }
        if (command == "XTND XLST") {
            std::istringstream in(argument);
            std::string field, number;
            in >> field >> number;
            std::size_t i;
            std::string value;
            // Kept outside the block, as value is, so the reply is written after the lock is
            // released.
            bool found;
            {
                std::lock_guard<std::mutex> guard(server_.lock);
                if (field.empty() || !Number(number, i)) return Err("usage: XTND XLST field message");
                found = HeaderField(server_.mailbox[drop_[i]].text, field, value);
            }
            std::string out = "+OK header list follows\r\n";
            // A message without the field is no error: the client gets +OK and an empty list.
            if (found) out += number + " " + field + ": " + value + "\r\n";
            return c_.Write(out + ".\r\n");
        }
        if (command == "XSENDER") {
            std::size_t i;
            std::string value;
            {
                std::lock_guard<std::mutex> guard(server_.lock);
                if (!Number(argument, i)) return Err("no such message");
                if (!HeaderField(server_.mailbox[drop_[i]].text, "From", value)) return Err("no sender");
            }
            // The address alone: inside <...>, or without a (comment).
            std::size_t open = value.find('<');
            // "Demo <user>" gives "user". When the closing bracket is missing, the rest of the
            // line is taken.
            if (open != std::string::npos) {
                std::size_t close = value.find('>', open);
                value = value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
            } else if ((open = value.find('(')) != std::string::npos) {
                // For "user (Demo)" the parenthesis is at 5, the last non-blank before it at 3,
                // and the first four characters remain.
                value = value.substr(0, value.find_last_not_of(" \t", open - 1) + 1);
            }
            return Ok(value);
        }
        if (command == "XTND XMIT") return Submit();
        if (command == "STLS") return Err("already authenticated");
        return Err("unknown command");
    }

    // Commands accepted before login. A false result ends the connection, which is also what a
    // failed handshake does.
    bool Authorization(const std::string& command, const std::string& argument) {
        if (command == "STLS") {
            if (c_.Secure()) return Err("already secure");
            // This reply must leave in plain text before the handshake, as the client starts TLS
            // only after reading it. No new greeting follows, so APOP goes on using the first
            // timestamp.
            if (!Ok("begin TLS negotiation")) return false;
            // Bytes sent before the handshake are not part of it.
            return c_.StartTls();
        }
        if (command == "USER") {
            user_ = argument;
            return Ok("user accepted");
        }
        std::string password;
        {
            // The password service may replace the password at any moment, so a copy is taken
            // under the lock. The user name does not change after Start.
            std::lock_guard<std::mutex> guard(server_.lock);
            password = server_.info.password;
        }
        bool good = false;
        if (command == "PASS") {
            // PASS without an earlier USER fails here, because user_ is still empty.
            good = !user_.empty() && user_ == server_.info.user && argument == password;
        } else if (command == "APOP") {
            std::string name = argument.substr(0, argument.find(' '));
            std::string digest = name.size() < argument.size() ? argument.substr(name.size() + 1) : "";
            // The digest covers the timestamp directly followed by the password, with nothing
            // between them.
            good = name == server_.info.user && digest == Md5Hex(timestamp_ + password);
        } else {
            return Err("log in first");
        }
        if (!good) {
            // After a failed attempt the client must send USER again before PASS.
            user_.clear();
            return Err("[AUTH] authentication failed");
        }
        loggedIn_ = true;
        std::lock_guard<std::mutex> guard(server_.lock);
        // A snapshot of what this session sees. With the middle one of three messages deleted,
        // drop_ is {0, 2}, and the client's message 2 is mailbox entry 2. Mail submitted later
        // shows up at the next login.
        for (std::size_t i = 0; i < server_.mailbox.size(); ++i) {
            if (!server_.mailbox[i].deleted) drop_.push_back(i);
        }
        marked_.assign(drop_.size(), false);
        return Ok("maildrop has " + std::to_string(drop_.size()) + " messages");
    }

    // Reads a message up to the line holding a single dot and appends it to the shared mailbox. If
    // the connection ends before that line, nothing is stored.
    bool Submit() {
        if (!Ok("send the message")) return false;
        std::string text, line;
        for (;;) {
            if (!c_.ReadLine(line)) return false;
            if (line == ".") break;
            // Undoes the sender's dot-stuffing, so "..a" is stored as ".a". The test for the lone
            // dot has to come first.
            if (!line.empty() && line[0] == '.') line.erase(0, 1);
            text += line + "\r\n";
            if (text.size() > 16 * 1024 * 1024) return Err("message too large");
        }
        // Taken only once the whole message is in, so a slow sender does not block other sessions.
        std::lock_guard<std::mutex> guard(server_.lock);
        server_.mailbox.push_back({"sent-" + std::to_string(++server_.submitted), text, false});
        return Ok("message accepted for delivery");
    }

    void Quit() {
        // QUIT before login has no marks to apply. Two sessions may delete the same message, and
        // setting the flag twice does no more than once.
        if (loggedIn_) {
            std::lock_guard<std::mutex> guard(server_.lock);
            for (std::size_t i = 0; i < drop_.size(); ++i) {
                if (marked_[i]) server_.mailbox[drop_[i]].deleted = true;
            }
        }
        Ok("popctl demo server signing off");
    }

    // A listed message number (1-based, not marked); i is its index in drop_.
    bool Number(const std::string& text, std::size_t& i) {
        // Nine digits at most keep stol in range even where long has 32 bits: the largest value is
        // 999999999.
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        long n = std::stol(text);
        // The range tests stand before the lookup because n - 1 is used as an index into marked_.
        if (n < 1 || static_cast<std::size_t>(n) > drop_.size() || marked_[n - 1]) return false;
        i = static_cast<std::size_t>(n - 1);
        return true;
    }

    // The message as multi-line data: dot-stuffed, with the terminating
    // line; lines >= 0 keeps the header and that many body lines.
    static std::string Stuffed(const std::string& text, long lines) {
        // With lines = 1 and the text "A: b", a blank line, "x", "y", the first two are copied as
        // header, "x" raises bodyLines to 1 and "y" stops the loop. An empty text gives the final
        // dot line alone.
        std::string out;
        out.reserve(text.size() + 64);
        std::size_t pos = 0;
        bool body = false;
        long bodyLines = 0;
        while (pos < text.size()) {
            std::size_t end = text.find("\r\n", pos);
            end = end == std::string::npos ? text.size() : end + 2;
            if (body && lines >= 0 && bodyLines++ >= lines) break;
            if (text[pos] == '.') out += '.';
            out.append(text, pos, end - pos);
            // A piece of just two bytes is the blank line after the header. The flag is set after
            // copying it, so that line does not count as body.
            if (end - pos == 2 && !body) body = true;
            pos = end;
        }
        return out + ".\r\n";
    }

    DemoServer::State& server_;
    Connection& c_;
    std::string timestamp_, user_;
    bool loggedIn_ = false;
    // Message number n of this session is mailbox entry drop_[n - 1].
    std::vector<std::size_t> drop_;
    // Parallel to drop_, with the same length and order.
    std::vector<bool> marked_;
};

}  // namespace

void DemoServer::State::ServePop(int fd, bool implicit) {
    {
        // The inner block closes the connection before the session is counted. Otherwise the last
        // session could wake Run, which cuts open sockets, before its own goodbye was finished.
        Connection c(fd, certificates.context);
        PopDialog(*this, c).Run(implicit);
    }
    SessionEnded();
}

// The password service: 200 greeting, USER, 300, PASS, 200, NEWPASS, 200.
void DemoServer::State::ServePassword(int fd) {
    // No context is given: this service talks in plain text only.
    Connection c(fd, nullptr);
    std::string line, user;
    if (!c.Write("200 popctl demo password service ready\r\n")) return;
    bool passed = false;
    while (c.ReadLine(line)) {
        std::string command = Upper(line.substr(0, line.find(' ')));
        std::string argument = command.size() < line.size() ? line.substr(command.size() + 1) : "";
        std::lock_guard<std::mutex> guard(lock);
        if (command == "USER") {
            user = argument;
            c.Write("300 your password please\r\n");
        } else if (command == "PASS" && user == info.user && argument == info.password) {
            passed = true;
            c.Write("200 your new password please\r\n");
        } else if (command == "NEWPASS" && passed && !argument.empty()) {
            // Counts for the next login; sessions already logged in carry on. One change ends the
            // connection.
            info.password = argument;
            c.Write("200 password changed\r\n");
            return;
        } else {
            // A wrong password, an unknown command or one out of order ends the conversation, so
            // each further try needs a new connection.
            c.Write("500 refused\r\n");
            return;
        }
    }
}

DemoServer::DemoServer() : state_(std::make_unique<State>()) {}

// Each resource is tested on its own, since Start may have failed halfway. Run must have returned
// by now, because its threads use this state.
DemoServer::~DemoServer() {
    for (int fd : {state_->listenPlain, state_->listenTls, state_->listenPassword, state_->stopPipe[0],
                   state_->stopPipe[1]}) {
        if (fd >= 0) ::close(fd);
    }
    if (state_->certificates.context) SSL_CTX_free(state_->certificates.context);
    // The file goes first: rmdir removes only an empty directory.
    if (!state_->info.caFile.empty()) ::unlink(state_->info.caFile.c_str());
    if (!state_->directory.empty()) ::rmdir(state_->directory.c_str());
}

const DemoServerInfo& DemoServer::Info() const { return state_->info; }

// On failure, whatever was already opened or created stays in the state and is released by the
// destructor.
bool DemoServer::Start(const DemoServerSettings& settings, std::string& why) {
    State& s = *state_;
    s.settings = settings;
    // A client that goes away mid-write (a refused certificate, a cut
    // connection) must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // The folder's .eml files, in name order.
    DIR* dir = ::opendir(settings.mailbox.c_str());
    if (!dir) {
        why = "cannot read the mailbox folder " + settings.mailbox + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Needs at least one character before the suffix, and the suffix must be in lower case.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0) names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting compares characters, so "10.eml" comes before "2.eml".
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::ifstream in(settings.mailbox + "/" + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string uid = name.substr(0, name.size() - 4);
        for (char& c : uid) {
            // POP3 unique ids hold printable characters without spaces, 70 at most. "hello
            // world.eml" becomes "hello_world". Where char is signed, bytes above 0x7F are
            // negative and caught by the first test.
            if (c <= 0x20 || c >= 0x7F) c = '_';
        }
        s.mailbox.push_back({uid.substr(0, 70), ToCrLf(text.str()), false});
    }

    std::string address = settings.address;
    if (address.empty()) {
        // A loopback address of its own, so the password service's fixed
        // port never meets another server's.
        unsigned char r[3];
        RAND_bytes(r, sizeof r);
        // The second number falls in 1 to 254 and the last in 1 to 253: random bytes 255, 7, 253
        // give 2, 7 and 1. The second is never 0, which keeps clear of the range that holds
        // 127.0.0.1.
        address = "127." + std::to_string(r[0] % 254 + 1) + "." + std::to_string(r[1]) + "." +
                  std::to_string(r[2] % 253 + 1);
    }
    // Only the prefix is compared; a malformed rest is turned down by inet_pton in Listen.
    if (address.rfind("127.", 0) != 0) {
        why = "the demo server listens on loopback addresses only (127.0.0.0/8)";
        return false;
    }
    s.listenPlain = Listen(address, settings.port);
    s.listenTls = Listen(address, 0);
    if (s.listenPlain < 0 || s.listenTls < 0) {
        why = "cannot listen on " + address + ": " + std::strerror(errno);
        return false;
    }
    // Failure is accepted here: the descriptor stays -1, the reported port becomes 0 and the mail
    // service runs without it.
    s.listenPassword = Listen(address, 106);  // the service's own port; needs the right to bind it

    if (!MakeDemoCertificates({address, "127.0.0.1"}, s.certificates, why)) return false;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/popctl-demo-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        why = std::string("cannot make a directory for the authority: ") + std::strerror(errno);
        return false;
    }
    // Recorded at once, like the file name below, so that the destructor cleans up even when a
    // later step fails.
    s.directory = buffer.data();
    s.info.caFile = s.directory + "/demo-ca.pem";
    {
        std::ofstream out(s.info.caFile, std::ios::binary);
        out << s.certificates.caPem;
        // Flushing makes a write error, such as a full disk, show up here instead of being lost
        // when the stream closes.
        if (!out.flush()) {
            why = "cannot write " + s.info.caFile;
            return false;
        }
    }
    if (::pipe2(s.stopPipe, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    s.info.address = address;
    s.info.port = BoundPort(s.listenPlain);
    s.info.tlsPort = BoundPort(s.listenTls);
    s.info.passwordPort = s.listenPassword >= 0 ? 106 : 0;
    s.info.user = settings.user;
    s.info.password = RandomText(16);
    s.info.messages = static_cast<int>(s.mailbox.size());
    return true;
}

void DemoServer::Stop() {
    // The flag is set before the wake-up, so Run finds it when poll returns.
    state_->stopping = true;
    state_->Wake();
}

void DemoServer::Run() {
    State& s = *state_;
    std::vector<std::thread> threads;
    // The steady clock keeps the lifetime right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.settings.lifetimeSeconds);
    while (!s.stopping) {
        if (s.settings.sessions > 0 && s.sessionsEnded >= s.settings.sessions) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[4] = {{s.stopPipe[0], POLLIN, 0}, {s.listenPlain, POLLIN, 0}, {s.listenTls, POLLIN, 0},
                         {s.listenPassword, POLLIN, 0}};
        // Waits for the time left but at most a second: 400 ms left means 400, a minute left means
        // 1000. Without a password listener the fourth entry is not polled, and its revents stays
        // 0 for the loop below.
        int n = ::poll(fds, s.listenPassword >= 0 ? 4 : 3, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0].revents) {
            char c;
            // Takes the byte out, or the next poll would return immediately. The loop's own
            // conditions then decide whether to stop.
            ssize_t ignored = ::read(s.stopPipe[0], &c, 1);
            (void)ignored;
            continue;
        }
        for (int k = 1; k < 4; ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            int fd = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> guard(s.lock);
                // Entered before the thread starts, because the thread removes the entry when it
                // ends and must find it.
                s.open.push_back(fd);
            }
            // fd and k are copied since they change with the next client; s may be a reference
            // because the threads are joined before Run returns.
            threads.emplace_back([&s, fd, k] {
                if (k == 3) {
                    s.ServePassword(fd);
                } else {
                    // Entry 1 is the plain listener and entry 2 the one where TLS starts at once.
                    s.ServePop(fd, k == 2);
                }
                std::lock_guard<std::mutex> guard(s.lock);
                s.open.erase(std::find(s.open.begin(), s.open.end(), fd));
            });
        }
    }
    {
        // Connections still open at the end are cut, so every thread ends.
        std::lock_guard<std::mutex> guard(s.lock);
        // shutdown makes a blocked read return, while closing the descriptor remains the job of
        // the thread that owns it.
        for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
    }
    // The lock must be free by now, as each thread takes it to leave the list; joining while
    // holding it would deadlock.
    for (auto& t : threads) t.join();
}
