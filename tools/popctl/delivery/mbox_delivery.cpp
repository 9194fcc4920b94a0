// mbox delivery (mboxrd): each message gets a "From " separator line, its
// CR LF line ends become LF, and every line that starts with ">*From " gets
// one more ">", so a reader that removes one ">" gets the message back. The
// file stays locked (fcntl) while popctl has it open; a failed append is cut
// off again, so the file never ends in part of a message. The appends of a
// batch are synced together by Commit.
#include "tools/popctl/delivery/delivery.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::string MboxQuote(const std::string& message);

namespace {

class Mbox : public Destination {
public:
    explicit Mbox(std::string file) : file_(std::move(file)) {
        MakeDirectory(ParentDirectory(file_));
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) ThrowOwnError("cannot open the mbox " + file_ + ": " + std::strerror(errno), EX_CANTCREAT);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        for (int tries = 0; ::fcntl(fd_, F_SETLK, &lock) != 0; ++tries) {
            if ((errno != EACCES && errno != EAGAIN) || tries >= 100) {
                ::close(fd_);
                ThrowOwnError("cannot lock the mbox " + file_ + ": another program holds it", EX_TEMPFAIL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Mbox() override { ::close(fd_); }
    std::string StateFile() const override { return MboxStateFile(file_); }
    std::string Describe() const override { return "mbox " + file_; }
    TemporaryFile Create() override {
        std::string name = file_.substr(file_.rfind('/') + 1);
        std::string path = ParentDirectory(file_) + "/." + name + ".popctl-tmp-" + UniqueName();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) ThrowOwnError("cannot write " + path + ": " + std::strerror(errno), EX_CANTCREAT);
        return {fd, path};
    }
    void Deliver(TemporaryFile& file, const std::string&, int) override {
        std::string text;
        bool readBack = ReadBack(file.fd, text);
        std::string temporary = file.path;
        Discard(file);
        if (!readBack) ThrowOwnError("cannot read back " + temporary, EX_CANTCREAT);
        std::string entry = Separator() + MboxQuote(text) + "\n";
        struct stat st {};
        if (::fstat(fd_, &st) != 0) ThrowOwnError("cannot read the size of " + file_, EX_CANTCREAT);
        // A message follows an empty line, also after a file that lacks one.
        if (st.st_size > 0 && !EndsWithEmptyLine(st.st_size)) entry = "\n" + entry;
        std::size_t done = 0;
        int error = 0;
        while (done < entry.size()) {
            ssize_t n = ::write(fd_, entry.data() + done, entry.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (error != 0) {
            int ignored = ::ftruncate(fd_, st.st_size);
            (void)ignored;
            ThrowOwnError("cannot append to the mbox " + file_ + ": " + std::strerror(error), EX_CANTCREAT);
        }
        appended_ = true;
    }

    // One sync for every message appended since the last.
    void Commit() override {
        if (!appended_) return;
        if (::fdatasync(fd_) != 0) ThrowOwnError("cannot sync the mbox " + file_ + ": " + std::strerror(errno), EX_CANTCREAT);
        appended_ = false;
    }

private:
    static bool ReadBack(int fd, std::string& text) {
        char buffer[65536];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    static std::string Separator() {
        std::time_t now = std::time(nullptr);
        std::tm tm {};
        ::gmtime_r(&now, &tm);
        char date[64];
        std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
        return std::string("From MAILER-DAEMON ") + date + "\n";
    }
    bool EndsWithEmptyLine(off_t size) const {
        char tail[2] = {0, 0};
        off_t from = size >= 2 ? size - 2 : 0;
        ssize_t n = ::pread(fd_, tail, static_cast<std::size_t>(size - from), from);
        if (n == 1) return tail[0] == '\n';
        return n == 2 && tail[0] == '\n' && tail[1] == '\n';
    }

    std::string file_;
    int fd_ = -1;
    bool appended_ = false;  // since the last Commit
};

}  // namespace

// CR LF to LF, ">" added before ">*From " at a line start, and a final LF.
std::string MboxQuote(const std::string& message) {
    std::string out;
    out.reserve(message.size() + 64);
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t end = message.find('\n', pos);
        std::size_t next = end == std::string::npos ? message.size() : end + 1;
        std::size_t stop = end == std::string::npos ? message.size() : end;
        if (stop > pos && message[stop - 1] == '\r') --stop;
        std::size_t q = pos;
        while (q < stop && message[q] == '>') ++q;
        if (message.compare(q, 5, "From ") == 0) out += '>';
        out.append(message, pos, stop - pos);
        out += '\n';
        pos = next;
    }
    return out;
}

std::string MboxStateFile(const std::string& file) { return file + ".popctl-uids"; }

std::unique_ptr<Destination> OpenMbox(const std::string& file) { return std::make_unique<Mbox>(file); }
