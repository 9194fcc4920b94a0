// The soak: sessions on several threads store messages from a Dovecot
// server, or read them through the data reader, for a bounded time while the
// server is killed and started again in the middle. Every message must come
// byte for byte or fail with a library code, never short or altered; afterwards no descriptor,
// session slot or memory may be left behind. Figures are printed at the end.
//
// The suite runs a short version; a longer one (see docs/architecture.md):
//   POP_SOAK_SECONDS=120 POP_SOAK_THREADS=32 test-bin/test_mailbox --gtest_filter='Soak.*'
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/library_environment.h"
#include "tests/fixtures/test_files.h"

#include "library/popclient.h"
#include "tests/fixtures/session_view.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int Setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    int parsed = value ? std::atoi(value) : 0;
    return parsed > 0 ? parsed : fallback;
}

// Messages from a few hundred bytes to a few hundred kilobytes, with lines
// that begin with dots and a line longer than the reader's buffer.
std::vector<std::string> SoakMessages() {
    std::vector<std::string> messages;
    for (int m = 0; m < 12; ++m) {
        std::string text = "From: soak" + std::to_string(m) + "@example.test\r\nSubject: soak " + std::to_string(m) +
                           "\r\n\r\n";
        int lines = 4 << m;  // 4 to 8,192 lines
        for (int i = 0; i < lines; ++i) {
            if (i % 7 == 0) text += ".";
            if (i % 97 == 0) text += std::string(5000, 'x');
            text += "message " + std::to_string(m) + " line " + std::to_string(i) + "\r\n";
        }
        messages.push_back(text);
    }
    return messages;
}

long PeakKilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Figures {
    std::mutex lock;
    long sessions = 0;
    long stored = 0;
    long long bytes = 0;
    std::map<int, long> failures;  // by code, each failed operation once
    std::vector<std::string> faults;

    void Fail(const char* what, int code) {
        std::lock_guard guard(lock);
        ++failures[code];
        if (code == 0) faults.push_back(std::string(what) + " failed without a code");
    }
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d";
        // Every session is the same user from the same address.
        server_.AddConfig("protocol pop3 {\n  mail_max_userip_connections = 1000\n}\n");
        ASSERT_TRUE(server_.Start(messages_)) << server_.Why();
    }

    // One thread: two sessions at a time, each storing or reading random
    // messages, until the deadline.
    void Worker(int id, std::chrono::steady_clock::time_point deadline) {
        std::mt19937 random(static_cast<unsigned>(id * 7919 + 1));
        std::string path = (std::filesystem::temp_directory_path() /
                            ("soak-" + std::to_string(::getpid()) + "-" + std::to_string(id)))
                               .string();
        int handles[2] = {-1, -1};
        int uses[2] = {0, 0};
        for (long round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
            int& handle = handles[round % 2];
            if (handle < 0) {
                handle = PopConnect("127.0.0.1", server_.Port(), 5);
                if (handle < 0) {
                    figures_.Fail("connect", PopGetLastError());
                    // The server is down: try again shortly.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                {
                    std::lock_guard guard(figures_.lock);
                    ++figures_.sessions;
                }
                uses[round % 2] = 0;
                PopSetLastError(0);  // a success keeps the code before it
                if (PopLogin(handle, kDovecotUser, kDovecotPassword) != 0 || PopGetLastError() != 0) {
                    figures_.Fail("login", PopGetLastError());
                    PopFreeSession(handle);
                    handle = -1;
                    continue;
                }
            }
            size_t pick = random() % messages_.size();
            std::string stored;
            // Every other message is read through the data reader instead.
            bool read = random() % 2 == 0;
            bool ok;
            if (read) {
                ok = PopRetrieveMessage(handle, static_cast<int>(pick + 1), nullptr) == 0;
                char buffer[3000];
                for (int got; ok && (got = PopReadData(handle, buffer, sizeof buffer)) != 0;) {
                    if (got < 0) ok = false;
                    else stored.append(buffer, static_cast<size_t>(got));
                }
            } else {
                std::filesystem::remove(path);
                ok = PopStoreMessage(handle, static_cast<int>(pick + 1), path.c_str()) == 0;
                if (ok) stored = ReadFile(path);
            }
            if (!ok) {
                figures_.Fail(read ? "read" : "store", PopGetLastError());
                // The connection is in an unknown state: start afresh.
                PopFreeSession(handle);
                handle = -1;
                continue;
            }
            {
                std::lock_guard guard(figures_.lock);
                if (stored == messages_[pick]) {
                    ++figures_.stored;
                    figures_.bytes += static_cast<long long>(stored.size());
                } else {
                    figures_.faults.push_back("message " + std::to_string(pick + 1) + (read ? " read" : " stored") + " as " +
                                              std::to_string(stored.size()) + " bytes, not " +
                                              std::to_string(messages_[pick].size()));
                }
            }
            // A session ends now and then the ordinary way.
            if (++uses[round % 2] >= 8) {
                PopDisconnect(handle);
                handle = -1;
            }
        }
        for (int handle : handles)
            if (handle >= 0) PopDisconnect(handle);
        std::filesystem::remove(path);
    }

    std::vector<std::string> messages_ = SoakMessages();
    DovecotServer server_;
    Figures figures_;
};

TEST_F(Soak, StoresStayIntactAcrossAServerKilledAndRestarted) {
    const int seconds = Setting("POP_SOAK_SECONDS", 6);
    const int threads = Setting("POP_SOAK_THREADS", 4);
    int descriptors = OpenDescriptors();
    long peakBefore = PeakKilobytes();
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(seconds);

    std::vector<std::thread> workers;
    for (int id = 0; id < threads; ++id) workers.emplace_back([this, id, deadline] { Worker(id, deadline); });

    // The server dies in the middle of the run and comes back a moment later.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 500));
    server_.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool restarted = server_.Restart();
    for (std::thread& worker : workers) worker.join();
    ASSERT_TRUE(restarted) << server_.Why();

    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long failed = 0;
    std::string byCode;
    for (const auto& [code, count] : figures_.failures) {
        failed += count;
        byCode.append(" ").append(std::to_string(code)).append(":").append(std::to_string(count));
    }
    std::printf("soak: %d threads, %.1f s, %ld sessions, %ld messages stored or read intact (%.1f MB), %ld failed "
                "operations (by code:%s), server killed and restarted once, peak memory %ld kB (%ld kB before)\n",
                threads, elapsed, figures_.sessions, figures_.stored, figures_.bytes / 1e6, failed,
                byCode.empty() ? " none" : byCode.c_str(), PeakKilobytes(), peakBefore);

    for (const std::string& fault : figures_.faults) ADD_FAILURE() << fault;
    EXPECT_GT(figures_.stored, 0);
    // The kill must have been seen: stores cut or connects refused.
    EXPECT_GT(failed, 0) << "the server's death went unnoticed";
    // Nothing left behind: every descriptor closed, every slot free.
    EXPECT_EQ(OpenDescriptors(), descriptors);
    std::vector<int> handles;
    for (int handle; (handle = PopAllocSession()) >= 0;) handles.push_back(handle);
    EXPECT_EQ(handles.size(), static_cast<size_t>(SessionSlots()));
    for (int handle : handles) PopFreeSession(handle);
}

}  // namespace
