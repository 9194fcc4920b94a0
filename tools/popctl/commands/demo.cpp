// The demo: the demo server on loopback, and a tour of popctl against it.
#include "library/popclient.h"
#include "tools/demo_server/demo_server.h"
#include "tools/popctl/client_session.h"
#include "tools/popctl/commands.h"
#include "tools/popctl/encoded_words.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/fetch.h"
#include "tools/popctl/progress_bar.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs a demo POP3 server in this process, either alone until it is stopped or as the far end of a
// guided tour. In the tour the server runs on a second thread while the main thread acts as
// client, in three sessions one after another: list, fetch into a new Maildir, show headers.
// Address, port and login come from the server's Info once Start has succeeded. The certificate
// file must be in the environment before the library is started, and the server is stopped and its
// thread joined on every way out of the tour, exceptions included.
void WriteTop(int handle, int number, int lines, int fd);

namespace {

// Follows symbolic links; a path that can't be examined counts as no directory.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The sample mailbox: installed beside the program, else the source tree's.
std::string SampleMailbox() {
    // readlink adds no terminating null, so the length n marks the end of the path.
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        // Cuts the program's name off: "/usr/bin/popctl" becomes "/usr/bin", and the mailbox is
        // looked for in "/usr/bin/../share/popclient/demo-mailbox".
        dir.resize(dir.rfind('/'));
        std::string installed = dir + "/../share/popclient/demo-mailbox";
        if (IsDirectory(installed)) return installed;
    }
    return POPCTL_SOURCE_MAILBOX;
}

// The last two parameters are the defaults for options not given: Serve passes a lifetime of 600
// seconds, the tour 300, and both pass 0 sessions, a value below the range --sessions takes.
DemoServerSettings ServerSettings(const Invocation& inv, int lifetime, int sessions) {
    DemoServerSettings s;
    s.mailbox = inv.Has("mailbox") ? inv.Value("mailbox") : SampleMailbox();
    s.address = inv.Value("address");
    s.port = inv.global.port;
    s.lifetimeSeconds = inv.Has("lifetime") ? ParseNumber(inv.Value("lifetime"), 1, 86400, "--lifetime", "demo") : lifetime;
    s.sessions = inv.Has("sessions") ? ParseNumber(inv.Value("sessions"), 1, 1000000, "--sessions", "demo") : sessions;
    return s;
}

// A signal handler gets no context argument, so it reaches the server through this pointer, which
// Serve sets before it installs the handler.
DemoServer* g_serving = nullptr;

void OnStopSignal(int) {
    if (g_serving) g_serving->Stop();
}

int Serve(const Invocation& inv) {
    DemoServer server;
    std::string why;
    DemoServerSettings settings = ServerSettings(inv, 600, 0);
    if (!server.Start(settings, why)) ThrowOwnError("demo server: " + why);
    // A stop by signal still removes the authority's file.
    g_serving = &server;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    const DemoServerInfo& i = server.Info();
    // The credentials are made for this run of a loopback server and shown
    // so a person (or a test) can log in.
    std::printf("address %s\nport %d\ntls-port %d\npassword-port %d\nuser %s\npassword %s\nca-file %s\nmessages %d\n",
                i.address.c_str(), i.port, i.tlsPort, i.passwordPort, i.user.c_str(), i.password.c_str(),
                i.caFile.c_str(), i.messages);
    std::printf("mailbox %s\nready\n", settings.mailbox.c_str());
    // Into a pipe stdout is fully buffered, and Run blocks: without the flush a program waiting
    // for "ready" would not see it while the server runs.
    std::fflush(stdout);
    server.Run();
    return 0;
}

// Decoded for the person reading the listing.
std::string Subject(int handle, int number) {
    // A missing Subject, an empty one and a failed lookup all give an empty string, so the listing
    // goes on.
    char value[1024] = {};
    if (PopGetHeaderValue(handle, number, "Subject", value, sizeof value) <= 0) return "";
    return DisplayHeaderText(value);
}

}  // namespace

int RunDemo(const Invocation& inv) {
    if (inv.Has("serve")) return Serve(inv);

    DemoServer server;
    std::string why;
    if (!server.Start(ServerSettings(inv, 300, 0), why)) ThrowOwnError("demo server: " + why);
    std::thread serving([&server] { server.Run(); });
    // Declared after the thread and so destroyed before it: destroying a thread that is still
    // joinable ends the program. Stop comes before join, since join waits for Run to return.
    struct Stopper {
        DemoServer& server;
        std::thread& thread;
        ~Stopper() {
            server.Stop();
            thread.join();
        }
    } stopper{server, serving};
    const DemoServerInfo& info = server.Info();
    // The library checks certificates against OpenSSL's default trust
    // store; for the demo that is the demo's own authority alone.
    ::setenv("SSL_CERT_FILE", info.caFile.c_str(), 1);

    // Comes after setenv, so the library starts with the demo's authority in place, and after
    // stopper, so it ends while the server is still up.
    LibraryRun library;
    std::printf("popctl demo\n\n");
    std::printf("1. A demo POP3 server runs on %s port %d (STLS) with %d sample messages;\n"
                "   its certificate authority was made a moment ago: %s\n\n",
                info.address.c_str(), info.port, info.messages, info.caFile.c_str());

    // The caller's other global options stay in force; only host, user and TLS mode are replaced
    // by the demo server's.
    GlobalOptions options = inv.global;
    options.host = info.address;
    options.user = info.user;
    options.tls = "starttls";
    ConnectSettings settings;
    settings.host = info.address;
    settings.port = info.port;
    settings.tls = "starttls";
    settings.timeout = 30;

    std::printf("2. Connect with STLS, log in as \"%s\" and list the mailbox:\n", info.user.c_str());
    std::uint64_t total = 0;
    int count = 0;
    {
        ClientSession session(options);
        session.Connect(settings);
        session.Login(info.user, info.password.c_str());
        count = PopGetMessageCount(session.Handle());
        // POP3 numbers messages from 1, so count itself is the last one.
        for (int n = 1; n <= count; ++n) {
            int64_t size = PopGetMessageSize64(session.Handle(), n);
            // Zeroed, so the column prints blank if the call writes nothing.
            char uid[128] = {};
            PopGetMessageUid(session.Handle(), n, uid, sizeof uid);
            std::printf("   %2d  %9s  %-14s %s\n", n, HumanBytes(static_cast<std::uint64_t>(size)).c_str(), uid,
                        Subject(session.Handle(), n).c_str());
            total += static_cast<std::uint64_t>(size);
        }
        session.Quit();
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string maildir = std::string(tmp && *tmp ? tmp : "/tmp") + "/popctl-demo-maildir-XXXXXX";
    // mkdtemp replaces the XXXXXX inside the string itself, so maildir holds the real name from
    // here on.
    if (!::mkdtemp(maildir.data())) ThrowOwnError("cannot make the demo Maildir: " + std::string(std::strerror(errno)));
    std::printf("\n3. Fetch every message into the Maildir %s:\n", maildir.c_str());
    std::fflush(stdout);
    FetchResult fetched;
    {
        ClientSession session(options);
        session.Connect(settings);
        session.Login(info.user, info.password.c_str());
        auto destination = OpenMaildir(maildir);
        FetchSettings fetch;
        fetch.progress = ::isatty(STDERR_FILENO);
        // This block has no Quit of its own because FetchMessages sends it after the messages and
        // their ids are kept.
        fetched = FetchMessages(session, *destination, fetch);
    }
    std::vector<std::string> files;
    // Delivered messages are in the Maildir's "new" directory. If it can't be opened, the list
    // below is just empty.
    if (DIR* dir = ::opendir((maildir + "/new").c_str())) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorting gives a steady listing.
    std::sort(files.begin(), files.end());
    std::printf("   fetched %d messages (%s) into %s/new:\n", fetched.fetched, HumanBytes(fetched.bytes).c_str(),
                maildir.c_str());
    for (const auto& f : files) std::printf("     %s\n", f.c_str());

    std::printf("\n4. The headers of message 1 (TOP 1 0):\n\n");
    // WriteTop writes straight to the descriptor, past stdio's buffer. Without the flush the
    // headers could come out ahead of their heading.
    std::fflush(stdout);
    {
        ClientSession session(options);
        session.Connect(settings);
        session.Login(info.user, info.password.c_str());
        WriteTop(session.Handle(), 1, 0, STDOUT_FILENO);
        session.Quit();
    }

    std::printf(
        "Done: the demo connected %s, logged in, listed %d messages, fetched %d into a\n"
        "Maildir (kept at %s) and read the headers of one.\n"
        "\n"
        "To point popctl at a real server:\n"
        "  popctl --host pop.example.com --user you --tls=implicit stat\n"
        "  popctl --host pop.example.com --user you --tls=starttls fetch --maildir ~/Maildir --new\n"
        "The password is asked for on the terminal, or comes from --password-env VAR,\n"
        "--password-file FILE or --password-command CMD; an account in\n"
        "~/.config/popctl/accounts saves typing (popctl --help, man popctl).\n",
        "with STLS, checking the server's certificate", count, fetched.fetched,
        maildir.c_str());
    (void)total;
    return 0;
}
