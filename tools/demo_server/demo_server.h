// The demo POP3 server: loopback only, USER/PASS and APOP, STLS and implicit
// TLS with a throwaway certificate authority, "XTND XLST", "XSENDER",
// "XTND XMIT" and the password service. It serves a copy of a folder of
// .eml files held in memory (deletions and submissions never touch the
// folder) and stops by itself after a number of sessions or a lifetime.
#pragma once

#include <atomic>
#include <memory>
#include <string>

struct DemoServerSettings {
    std::string mailbox;      // folder of .eml files, served in name order
    std::string address;      // loopback address; empty: a random one in 127.0.0.0/8
    int port = 0;             // 0: a free port (the implicit TLS port is always free)
    int lifetimeSeconds = 600;
    int sessions = 0;         // stop once this many POP3 sessions ended; 0: no limit
    std::string user = "demo";
};

struct DemoServerInfo {
    std::string address;
    int port = 0;             // plain POP3 with STLS
    int tlsPort = 0;          // implicit TLS
    int passwordPort = 0;     // the password service, 0 when it could not listen
    std::string user;
    std::string password;     // made at start, for this run only
    std::string caFile;       // the authority's certificate (PEM)
    int messages = 0;
};

class DemoServer {
public:
    DemoServer();
    ~DemoServer();  // removes the authority's file and closes every socket
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Loads the mailbox, makes the certificates and listens; false with why.
    bool Start(const DemoServerSettings& settings, std::string& why);
    const DemoServerInfo& Info() const;
    // Serves until the session count or the lifetime is reached.
    void Run();
    // Ends Run from another thread or a signal handler.
    void Stop();

    struct State;  // the serving threads' shared state

private:
    std::unique_ptr<State> state_;
};
