// PopStoreMessage on the scripted server: the block's sizing and growth,
// progress per block, the file and clipboard results, and every way out.
#include "tests/mailbox/mailbox_session.h"

#include "tests/fixtures/session_view.h"
#include "platform/clipboard.h"
#include "platform/memory.h"
#include "platform/window.h"
#include "tests/fixtures/test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A message of exactly size octets in CR LF lines, some beginning with ".".
std::string MakeMessage(size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, line % 7 == 3 ? ".line %06d of the message\r\n" : "line %06d of the message\r\n",
                      line);
        text += buffer;
    }
    text.resize(size - 2);
    return text + "\r\n";
}

// The message as the server sends it: dot-stuffed and terminated.
std::string OnTheWire(const std::string& message) {
    // The text counts as starting a line, so a dot in the very first place is doubled too: ".line"
    // goes out as "..line". The message must end in CR LF, or the closing dot would not stand on
    // its own line.
    std::string wire;
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.') wire += '.';
        wire += c;
        lineStart = c == '\n';
    }
    return wire + ".\r\n";
}

class Store : public MailboxDialog {
protected:
    // Every target lives in a folder of the test's own, so whatever a store
    // leaves beside it shows.
    void SetUp() override {
        MailboxDialog::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/message.eml";
    }
    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // The names in the test's folder.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.insert(entry.path().filename().string());
        return names;
    }

    // Scripts "LIST n", "UIDL n" and "RETR n" for a message.
    void ScriptMessage(int number, size_t listed, const std::string& wire) {
        // The listed size is given apart from the data, so a test can announce a wrong one. The
        // wire text must bring its own closing dot line.
        std::string n = std::to_string(number);
        server.Reply("LIST " + n, "+OK " + n + " " + std::to_string(listed) + "\r\n")
            .Reply("UIDL " + n, "+OK " + n + " uid-" + n + "\r\n")
            .Reply("RETR " + n, "+OK message follows\r\n" + wire);
    }

    // Records each progress notification with the block's size and the
    // transfer status at that moment.
    struct Progress {
        std::vector<size_t> blockSizes;
        std::vector<int> received;
        // An optional step run at the end of each notification, with which a test calls back into
        // the library from inside the store.
        std::function<void(int)> also;
    };
    static int OnProgress(int handle, int code, int, void* user) {
        auto* progress = static_cast<Progress*>(user);
        EXPECT_EQ(code, POP_NOTIFY_PROGRESS);
        auto session = ViewSession(handle);
        progress->blockSizes.push_back(session ? session->storeSize : 0);
        progress->received.push_back(PopGetTransferStatus(handle, nullptr));
        if (progress->also) progress->also(handle);
        return 0;
    }
    void Watch(int handle) { PopSetNotifyCallback(handle, POP_NOTIFY_PROGRESS, OnProgress, &progress_); }

    std::string folder_;
    std::string path_;
    Progress progress_;
};

// What a store run in a child process reported.
struct ChildStore {
    long result = -2;
    long error = -1;
    long peakGrowthKiB = -1;  // of the child's peak resident size across the store
    long largestBlock = -1;
};

// Connects, logs in and stores message 1 into path in a child process, so
// that the peak memory and any limit set by prepare are the store's own and
// not the scripted server's, which stays in this process.
// The server's thread starts only after the fork: a child forked while
// another thread holds the allocator's lock (a sanitizer's, say) would wait
// on it for ever.
ChildStore StoreInChild(DialogServer& server, const std::string& path, const std::function<void()>& prepare = {}) {
    const int port = server.Port();
    ChildStore figures;
    int report[2];
    if (::pipe(report) != 0) return figures;
    pid_t child = ::fork();
    if (child < 0) return figures;
    if (child == 0) {
        ::close(report[0]);
        static ChildStore found;
        if (prepare) prepare();
        int handle = PopConnect("127.0.0.1", port, 5);
        if (handle >= 0 && PopLogin(handle, "tester", "secret") == 0) {
            PopSetNotifyCallback(
                handle, POP_NOTIFY_PROGRESS,
                [](int h, int, int, void*) {
                    auto session = ViewSession(h);
                    if (session && static_cast<long>(session->storeSize) > found.largestBlock)
                        found.largestBlock = static_cast<long>(session->storeSize);
                    return 0;
                },
                nullptr);
            rusage before{}, after{};
            ::getrusage(RUSAGE_SELF, &before);
            found.result = PopStoreMessage(handle, 1, path.c_str());
            found.error = PopGetLastError();
            ::getrusage(RUSAGE_SELF, &after);
            found.peakGrowthKiB = after.ru_maxrss - before.ru_maxrss;  // ru_maxrss is in KiB
            PopDisconnect(handle);
        }
        ssize_t ignored = ::write(report[1], &found, sizeof found);
        (void)ignored;
        ::_exit(0);
    }
    ::close(report[1]);
    server.Start();
    if (::read(report[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures = ChildStore{};
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return figures;
}

struct Sizing {
    size_t listed;
    size_t actual;
    // The cases follow the next multiple of 8192 strictly above the listed size: 100 gives 8192,
    // but 8192 itself gives 16384.
    size_t firstBlock;
};

class StoreSizing : public Store, public ::testing::WithParamInterface<Sizing> {};

// The clipboard form holds the whole text, in a block sized from the listing.
TEST_P(StoreSizing, BlockSizedFromTheListingAndTextExact) {
    const Sizing& s = GetParam();
    std::string message = MakeMessage(s.actual);
    LoginScript();
    ScriptMessage(1, s.listed, OnTheWire(message));
    int handle = Open();
    Watch(handle);
    ASSERT_EQ(PopStoreMessage(handle, 1, nullptr), 0) << PopGetLastError();
    ASSERT_TRUE(OpenClipboard(nullptr));
    HGLOBAL text = GetClipboardData(CF_TEXT);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(text)), GlobalSize(text) - 1), message);
    GlobalUnlock(text);
    CloseClipboard();

    ASSERT_FALSE(progress_.blockSizes.empty());
    EXPECT_EQ(progress_.blockSizes.front(), s.firstBlock);
    EXPECT_GE(progress_.blockSizes.size(), (s.actual + 4095) / 4096) << "at most 4096 bytes a block";
    // Growth only when the message outgrows its listing, 4096 at a time.
    for (size_t i = 1; i < progress_.blockSizes.size(); ++i) {
        size_t step = progress_.blockSizes[i] - progress_.blockSizes[i - 1];
        EXPECT_TRUE(step == 0 || step == 4096) << "block " << i;
    }
    if (s.actual <= s.listed) {
        EXPECT_EQ(progress_.blockSizes.back(), s.firstBlock) << "no reallocation";
    }
    EXPECT_EQ(progress_.received.back(), static_cast<int>(s.actual));
    DWORD listed = 0;
    EXPECT_EQ(PopGetTransferStatus(handle, &listed), static_cast<int>(s.actual));
    EXPECT_EQ(listed, s.listed);
    Finish(handle);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreSizing,
                         ::testing::Values(Sizing{100, 100, 8192}, Sizing{8192, 8192, 16384},
                                           Sizing{10000, 10000, 16384}, Sizing{100, 30000, 8192},
                                           Sizing{0, 5000, 8192}),
                         [](const auto& info) {
                             return std::string("Listed")
                                 .append(std::to_string(info.param.listed))
                                 .append("Sent")
                                 .append(std::to_string(info.param.actual));
                         });

TEST_F(Store, EmptyMessageStoresNothing) {
    LoginScript();
    ScriptMessage(1, 0, ".\r\n");
    ScriptMessage(2, 0, ".\r\n");
    int handle = Open();
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // A known block goes on the clipboard first. SetClipboardData hands it to the system, so the
    // test does not free it, and finding the same handle afterwards shows that the empty store
    // replaced nothing.
    HGLOBAL mark = GlobalAlloc(GHND, 5);
    std::memcpy(GlobalLock(mark), "mark", 5);
    GlobalUnlock(mark);
    SetClipboardData(CF_TEXT, mark);
    CloseClipboard();

    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), 0) << PopGetLastError();
    EXPECT_FALSE(std::filesystem::exists(path_));
    // A null path means the clipboard instead of a file.
    EXPECT_EQ(PopStoreMessage(handle, 2, nullptr), 0) << PopGetLastError();
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(GetClipboardData(CF_TEXT), mark) << "clipboard untouched";
    CloseClipboard();
    Finish(handle);
}

TEST_F(Store, ReplacesAnExistingFile) {
    // Far longer than the new message, so an old tail left in the file would show in the
    // comparison.
    std::ofstream(path_, std::ios::binary) << std::string(50000, 'o');
    LoginScript();
    ScriptMessage(1, 11, "short one\r\n.\r\n");
    int handle = Open();
    std::u16string wideName(path_.begin(), path_.end());  // the temporary path is ASCII
    PopSetLastError(12345);
    EXPECT_EQ(PopStoreMessage(handle, 1, wideName.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(PopGetLastError(), 12345) << "a success leaves the last error as it was";
    EXPECT_EQ(ReadFile(path_), "short one\r\n");
    Finish(handle);
}

TEST_F(Store, ClipboardTextEndsWithOneZeroByte) {
    std::string message = MakeMessage(6000);
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    int handle = Open();
    // Line mode is put aside for the store and back afterwards.
    PopSetDataMode(handle, POP_MODE_LINE);
    Watch(handle);
    ASSERT_EQ(PopStoreMessage(handle, 1, nullptr), 0) << PopGetLastError();
    // 6000 octets fit in two blocks of at most 4096, while a notification for each line would give
    // more than 200.
    EXPECT_LE(progress_.blockSizes.size(), 2u) << "blocks, not lines";
    DWORD mode = 0;
    PopGetDataMode(handle, &mode);
    EXPECT_EQ(mode, POP_MODE_LINE);

    ASSERT_TRUE(OpenClipboard(nullptr));
    HGLOBAL block = GetClipboardData(CF_TEXT);
    ASSERT_NE(block, nullptr);
    // The clipboard gets exactly 6001 bytes, the text and one zero, not the larger rounded block
    // used while receiving.
    EXPECT_EQ(GlobalSize(block), message.size() + 1);
    const char* text = static_cast<const char*>(GlobalLock(block));
    EXPECT_EQ(std::string(text, message.size()), message);
    EXPECT_EQ(text[message.size()], 0);
    // The block belongs to the clipboard: it is unlocked but not freed, and read only while the
    // clipboard is open.
    GlobalUnlock(block);
    CloseClipboard();
    Finish(handle);
}

TEST_F(Store, ClosedConnectionStoresNothing) {
    LoginScript();
    server.Reply("LIST 1", "+OK 1 5000\r\n")
        .Reply("UIDL 1", "+OK 1 u\r\n")
        .Reply("RETR 1", "+OK\r\n" + std::string(3000, 'x'))
        .Close();
    int handle = Open(true, false);
    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_TRUE(Names().empty()) << "a file was left";
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    PopFreeSession(handle);
}

// The file form writes as the message arrives: a fixed working block and a
// peak memory flat whatever the message's size.
TEST_F(Store, LargeFileStoreKeepsMemoryFlat) {
    std::string message = MakeMessage(64 * 1024 * 1024);
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    server.Reply("QUIT", "+OK bye\r\n");
    ChildStore figures = StoreInChild(server, path_);
    EXPECT_EQ(figures.result, 0) << "the store failed with " << figures.error;
    // Holding the message would add 64 MiB. Flat is well under 1 MiB, but a
    // sanitizer's quarantine keeps freed buffers for a while.
    EXPECT_LT(figures.peakGrowthKiB, 32 * 1024) << "peak grew by " << figures.peakGrowthKiB << " KiB";
    EXPECT_EQ(figures.largestBlock, 8192) << "the block grew";
    EXPECT_TRUE(ReadFile(path_) == message) << "file differs";
    EXPECT_EQ(Names(), std::set<std::string>{"message.eml"});
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// A store that fails after part of the message was written leaves no
// partial file and an existing target as it was.
struct CutOff {
    const char* name;
    bool existing;
    bool writeFails;  // the file system refuses the bytes (a file size limit stands in for a full disk)
};

void PrintTo(const CutOff& c, std::ostream* out) { *out << c.name; }

class StoreCutOff : public Store, public ::testing::WithParamInterface<CutOff> {};

TEST_P(StoreCutOff, LeavesNoPartialFileAndTheOldTarget) {
    const CutOff& c = GetParam();
    const std::string old = "the old message\r\n";
    if (c.existing) std::ofstream(path_, std::ios::binary) << old;
    std::string message = MakeMessage(50000);
    LoginScript();
    if (c.writeFails) {
        ScriptMessage(1, message.size(), OnTheWire(message));
        server.Reply("QUIT", "+OK bye\r\n");
    } else {
        server.Reply("LIST 1", "+OK 1 50000\r\n")
            .Reply("UIDL 1", "+OK 1 u\r\n")
            .Reply("RETR 1", "+OK\r\n" + OnTheWire(message).substr(0, 30000))
            .Close();
    }
    ChildStore figures = StoreInChild(server, path_, [&] {
        if (!c.writeFails) return;
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{20000, 20000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(figures.result, -1);
    EXPECT_EQ(figures.error, c.writeFails ? POP_ERROR_STORE : POP_ERROR_CLOSED);
    if (c.existing) {
        EXPECT_EQ(ReadFile(path_), old);
        EXPECT_EQ(Names(), std::set<std::string>{"message.eml"});
    } else {
        EXPECT_TRUE(Names().empty()) << "a file was left";
    }
    // A refused write still reads the whole message: the session stays in step.
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreCutOff,
                         ::testing::Values(CutOff{"CutConnectionNoTarget", false, false},
                                           CutOff{"CutConnectionExistingTarget", true, false},
                                           CutOff{"WriteRefusedNoTarget", false, true},
                                           CutOff{"WriteRefusedExistingTarget", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A replaced file keeps the mode and owner it had; a new one gets the
// mode a new file gets.
TEST_F(Store, ReplacementKeepsModeAndOwner) {
    std::ofstream(path_, std::ios::binary) << "old\r\n";
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    // Giving a file away takes privilege; without it the owner part is left out.
    bool chowned = ::chown(path_.c_str(), 4242, 4343) == 0;
    std::string fresh = folder_ + "/fresh.eml";
    LoginScript();
    ScriptMessage(1, 5, "abc\r\n.\r\n");
    ScriptMessage(2, 5, "def\r\n.\r\n");
    int handle = Open();
    mode_t kept = ::umask(027);
    int replaced = PopStoreMessage(handle, 1, path_.c_str());
    int made = PopStoreMessage(handle, 2, fresh.c_str());
    ::umask(kept);
    EXPECT_EQ(replaced, 0) << PopGetLastError();
    EXPECT_EQ(made, 0) << PopGetLastError();
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(ReadFile(path_), "abc\r\n");
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (chowned) {
        EXPECT_EQ(info.st_uid, 4242u);
        EXPECT_EQ(info.st_gid, 4343u);
    }
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(ReadFile(fresh), "def\r\n");
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "0666 less the umask 027";
    EXPECT_EQ(Names(), (std::set<std::string>{"fresh.eml", "message.eml"}));
    Finish(handle);
}

// Reads a FIFO from before the store starts until its writer closes it,
// ten seconds at most.
class FifoReader {
public:
    explicit FifoReader(const std::string& path) : file_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (file_ >= 0) thread_ = std::thread([this] { Run(); });
    }
    ~FifoReader() { Text(); }
    bool Opened() const { return file_ >= 0; }
    // Waits for the end and gives what was read.
    const std::string& Text() {
        if (thread_.joinable()) thread_.join();
        if (file_ >= 0) ::close(file_);
        file_ = -1;
        return text_;
    }

private:
    void Run() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{file_, POLLIN, 0};
            // Until a writer has come and gone the read end reports no hang-up.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(file_, buffer, sizeof buffer);
            if (n > 0) text_.append(buffer, static_cast<size_t>(n));
            else if (n == 0) return;
        }
    }
    int file_;
    std::thread thread_;
    std::string text_;
};

// What a store writes into besides a regular file: what is not a regular
// file is written in place and kept, a link stays a link and the file it
// names gets the message.
struct Target {
    const char* name;
    // Makes the target in the folder and gives the name to store to; an
    // empty name skips the case (the reason in why).
    std::function<std::string(const std::string& folder, std::string& why)> make;
    bool stores;
    // Checks the folder afterwards.
    std::function<void(const std::string& folder, const std::string& message)> check;
};

bool IsLink(const std::string& path, const std::string& to) {
    std::error_code error;
    return std::filesystem::is_symlink(path, error) && std::filesystem::read_symlink(path, error).string() == to;
}

// A device of the test's own, a copy of the null device; none without the
// privilege to make one.
std::string MakeNullDevice(const std::string& path, std::string& why) {
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        why = std::string("cannot make a device node: ") + std::strerror(errno);
        return "";
    }
    int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        why = std::string("the folder's file system refuses devices: ") + std::strerror(errno);
        return "";
    }
    ::close(probe);
    return path;
}

bool IsNullDevice(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3);
}

std::vector<Target> Targets() {
    return {
        {"LinkToAFile",
         [](const std::string& folder, std::string&) {
             std::ofstream(folder + "/real.eml", std::ios::binary) << "old\r\n";
             std::filesystem::create_symlink("real.eml", folder + "/link.eml");
             return folder + "/link.eml";
         },
         true,
         [](const std::string& folder, const std::string& message) {
             EXPECT_TRUE(IsLink(folder + "/link.eml", "real.eml"));
             EXPECT_TRUE(ReadFile(folder + "/real.eml") == message);
         }},
        {"DanglingLinkMakesItsFile",
         [](const std::string& folder, std::string&) {
             std::filesystem::create_directory(folder + "/inbox");
             std::filesystem::create_symlink("inbox/new.eml", folder + "/link.eml");
             return folder + "/link.eml";
         },
         true,
         [](const std::string& folder, const std::string& message) {
             EXPECT_TRUE(IsLink(folder + "/link.eml", "inbox/new.eml"));
             EXPECT_TRUE(ReadFile(folder + "/inbox/new.eml") == message);
             EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/inbox"),
                                     std::filesystem::directory_iterator()),
                       1);
         },
        },
        {"ChainOfLinksIntoAnotherFolder",
         [](const std::string& folder, std::string&) {
             std::filesystem::create_directory(folder + "/inbox");
             std::ofstream(folder + "/inbox/real.eml", std::ios::binary) << "old\r\n";
             std::filesystem::create_symlink("real.eml", folder + "/inbox/second.eml");
             std::filesystem::create_symlink(folder + "/inbox/second.eml", folder + "/first.eml");
             return folder + "/first.eml";
         },
         true,
         [](const std::string& folder, const std::string& message) {
             EXPECT_TRUE(IsLink(folder + "/first.eml", folder + "/inbox/second.eml"));
             EXPECT_TRUE(IsLink(folder + "/inbox/second.eml", "real.eml"));
             EXPECT_TRUE(ReadFile(folder + "/inbox/real.eml") == message);
             EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/inbox"),
                                     std::filesystem::directory_iterator()),
                       2);
         }},
        {"CharacterDevice",
         [](const std::string& folder, std::string& why) { return MakeNullDevice(folder + "/null", why); },
         true, [](const std::string& folder, const std::string&) { EXPECT_TRUE(IsNullDevice(folder + "/null")); }},
        {"LinkToACharacterDevice",
         [](const std::string& folder, std::string& why) {
             if (MakeNullDevice(folder + "/null", why).empty()) return std::string();
             std::filesystem::create_symlink("null", folder + "/link");
             return folder + "/link";
         },
         true,
         [](const std::string& folder, const std::string&) {
             EXPECT_TRUE(IsLink(folder + "/link", "null"));
             EXPECT_TRUE(IsNullDevice(folder + "/null"));
         }},
        {"Folder",
         [](const std::string& folder, std::string&) {
             std::filesystem::create_directory(folder + "/inbox");
             return folder + "/inbox";
         },
         false,
         [](const std::string& folder, const std::string&) {
             EXPECT_TRUE(std::filesystem::is_directory(folder + "/inbox"));
             EXPECT_TRUE(std::filesystem::is_empty(folder + "/inbox"));
         }},
        {"LinkLoop",
         [](const std::string& folder, std::string&) {
             std::filesystem::create_symlink("b", folder + "/a");
             std::filesystem::create_symlink("a", folder + "/b");
             return folder + "/a";
         },
         false,
         [](const std::string& folder, const std::string&) {
             EXPECT_TRUE(IsLink(folder + "/a", "b"));
             EXPECT_TRUE(IsLink(folder + "/b", "a"));
         }},
    };
}

void PrintTo(const Target& t, std::ostream* out) { *out << t.name; }

class StoreTarget : public Store, public ::testing::WithParamInterface<Target> {};

TEST_P(StoreTarget, WritesWhatTheNameMeansAndKeepsIt) {
    const Target& t = GetParam();
    std::string why;
    std::string name = t.make(folder_, why);
    if (name.empty()) GTEST_SKIP() << why;
    std::set<std::string> before = Names();
    std::string message = MakeMessage(20000);
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    int handle = Open();
    EXPECT_EQ(PopStoreMessage(handle, 1, name.c_str()), t.stores ? 0 : -1) << PopGetLastError();
    if (!t.stores) {
        EXPECT_EQ(PopGetLastError(), POP_ERROR_STORE);
    }
    t.check(folder_, message);
    EXPECT_EQ(Names(), before) << "a name was added or lost";
    Finish(handle);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreTarget, ::testing::ValuesIn(Targets()),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO gets the bytes as they come and stays a FIFO.
TEST_F(Store, FifoGetsTheMessageInPlace) {
    std::string fifo = folder_ + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    FifoReader reader(fifo);
    ASSERT_TRUE(reader.Opened());
    std::string message = MakeMessage(200000);  // more than a pipe holds
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    int handle = Open();
    EXPECT_EQ(PopStoreMessage(handle, 1, fifo.c_str()), 0) << PopGetLastError();
    EXPECT_TRUE(reader.Text() == message) << reader.Text().size() << " bytes read of " << message.size();
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(Names(), std::set<std::string>{"pipe"});
    Finish(handle);
}

// The server sends the message whole, but its directory does not exist, so the failure carries the
// store's own code and not a connection code.
TEST_F(Store, UnwritableFileFailsWith26723) {
    LoginScript();
    ScriptMessage(1, 4, "abc\r\n.\r\n");
    int handle = Open();
    EXPECT_EQ(PopStoreMessage(handle, 1, "/nonexistent-dir/x.eml"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_STORE);
    Finish(handle);
}

TEST_F(Store, SecondStoreFromAHandlerIsRefused) {
    std::string message = MakeMessage(9000);
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    int handle = Open();
    int nested = 0;
    int nestedError = 0;
    progress_.also = [&](int h) {
        // 9000 octets bring at least three notifications; after the first refusal the later ones
        // do nothing.
        if (nested != 0) return;
        // Message 2 is not in the script, so the refusal has to come before any command is sent. A
        // command here would land in the middle of message 1's data.
        nested = PopStoreMessage(h, 2, path_.c_str());
        nestedError = PopGetLastError();
    };
    Watch(handle);
    ASSERT_EQ(PopStoreMessage(handle, 1, path_.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(nested, -1);
    EXPECT_EQ(nestedError, POP_ERROR_BUSY);
    EXPECT_EQ(ReadFile(path_), message);
    Finish(handle);
}

TEST_F(Store, SessionClosedByAHandlerEndsTheStore) {
    std::string message = MakeMessage(9000);
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    server.Silence();
    int handle = Open(true, false);
    progress_.also = [](int h) { PopFreeSession(h); };
    Watch(handle);
    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(Names().empty()) << "a file was left";
    EXPECT_EQ(progress_.blockSizes.size(), 1u);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST_F(Store, NotificationWindowIsAttachedAgainAfterwards) {
    LoginScript();
    server.Reply("LIST 7", "-ERR no such message\r\n");
    ScriptMessage(1, 4, "abc\r\n.\r\n");
    int handle = Open();
    HWND window = CreateWindowExA(0, "PopStoreTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(PopAttachWindow(handle, window, WM_USER + 25), 0) << PopGetLastError();
    // The store refused at "LIST" must give the window back just as the successful one below does.
    EXPECT_EQ(PopStoreMessage(handle, 7, path_.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    EXPECT_EQ(PopGetAsyncWindow(handle), window);
    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(PopGetAsyncWindow(handle), window);
    EXPECT_EQ(ReadFile(path_), "abc\r\n");
    // The session ends before its window is destroyed, so it does not hold a dead window.
    Finish(handle);
    DestroyWindow(window);
}

}  // namespace

namespace {

// A status line that is neither "+OK" nor "-ERR": the message may follow it,
// so nothing after it may be read as a reply. The connection is closed.
class RetrieveOddStatus : public MailboxDialog, public ::testing::WithParamInterface<bool> {};

TEST_P(RetrieveOddStatus, ClosesTheConnection) {
    bool headersOnly = GetParam();
    LoginScript();
    // The data holds a line beginning with "+OK" as bait: a client that read on for a reply would
    // take it for the answer to its next command.
    server.Reply("LIST 1", "+OK 1 40\r\n")
        .Reply("UIDL 1", "+OK 1 u1\r\n")
        .Reply(headersOnly ? "TOP 1 0" : "RETR 1", "+MAYBE here it comes\r\n+OK not a reply\r\n.\r\n")
        .Silence();
    int handle = Open(true, false);
    DWORD size = 0;
    int result = headersOnly ? PopRetrieveHeaders(handle, 1, &size) : PopRetrieveMessage(handle, 1, &size);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_UNEXPECTED_REPLY);
    // PopSendCommand gives 0 when it fails. The connection is already closed on this side, so the
    // command must not go out, which the last check confirms from what the server received.
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0) << "the data's '+OK' taken for a reply";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    char data[64];
    EXPECT_EQ(PopReadData(handle, data, sizeof data), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received().find("NOOP"), std::string::npos) << server.Transcript();
}

// False runs the case with "RETR" and true with "TOP"; the function turns the flag into a readable
// test name.
INSTANTIATE_TEST_SUITE_P(Commands, RetrieveOddStatus, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Top" : "Retr"); });

}  // namespace
