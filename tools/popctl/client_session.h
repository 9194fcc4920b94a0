// One POP3 session of popctl on the library's public blocking operations:
// connect (plain, STLS or implicit TLS), log in, and end with a checked
// "QUIT" or abandon the session so the server carries out no deletion.
#pragma once

#include "tools/popctl/arguments.h"

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

// What --ca-file, --cert and --key ask of the secure channel, set up
// before the library starts: the trust file and the client certificate's
// store are the process's (the library reads them from its environment),
// the store a private directory of its own removed at the end. Throws
// PopctlError (EX_NOINPUT) for a file that cannot be read.
class TrustSetup {
public:
    explicit TrustSetup(const GlobalOptions& options);
    ~TrustSetup();
    TrustSetup(const TrustSetup&) = delete;
    TrustSetup& operator=(const TrustSetup&) = delete;

private:
    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved_;
    std::string store_;
};

// "SHA256:" and the upper-case hex digest of the DER bytes, colon-separated
// pairs as the pin may be written.
std::string CertificateFingerprint(const std::string& der);
// CertificateFingerprint of the session's server certificate; "" when it
// has none.
std::string ServerCertificateFingerprint(int handle);

// The library's start and stop, once per process.
class LibraryRun {
public:
    LibraryRun();
    ~LibraryRun();
    LibraryRun(const LibraryRun&) = delete;
    LibraryRun& operator=(const LibraryRun&) = delete;
};

// Set by SIGINT, SIGTERM and SIGHUP while a session is open; the handler
// also shuts the open sessions' sockets down, so a waiting read ends at
// once. A lock-free atomic, so every thread of fetch --parallel sees it.
extern std::atomic<int> g_interrupted;

struct ConnectSettings {
    std::string host;
    int port = 0;  // 0: 110, or 995 for implicit TLS
    std::string tls = "none";
    bool insecure = false;
    std::string fingerprint;  // NormalFingerprint's form; "" for none
    int timeout = 60;
};

// The settings from the options (after ApplyAccount); a usage error when
// no host is given.
ConnectSettings ConnectSettingsFrom(const GlobalOptions& options, const std::string& command);
// A SASL login (PLAIN, XOAUTH2) without TLS that --allow-unsecured-auth
// does not allow: refused before any credential is read.
bool RefusesUnsecuredLogin(const GlobalOptions& options, const ConnectSettings& settings);
// Throws PopctlError when the user name holds a CR or LF (it would not stay
// one command line).
void CheckUserName(const std::string& user);

class ClientSession {
public:
    explicit ClientSession(const GlobalOptions& options);
    ~ClientSession();  // abandons a session still open
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    void Connect(const ConnectSettings& settings);
    // The password from its source, wiped once the login is over; the user
    // from the options.
    void Login();
    void Login(const std::string& user, const char* password);
    // Connect and Login from the options.
    void Open(const std::string& command);
    // "QUIT" and its reply checked: the server carries out the deletions.
    void Quit();
    // Ends the session without "QUIT": the server deletes nothing.
    void Abandon();

    int Handle() const { return handle_; }
    // The server's greeting as it came, also after STLS (whose reply
    // replaces the session's last reply).
    const std::string& Greeting() const { return greeting_; }
    const ConnectSettings& Settings() const { return settings_; }
    const GlobalOptions& Options() const { return options_; }
    void Verbose(const std::string& text) const;

private:
    // Abandons the session and throws unless the server certificate has the
    // pinned fingerprint.
    void CheckFingerprint(const std::string& pinned);

    GlobalOptions options_;
    ConnectSettings settings_;
    static void OnLine(int handle, int direction, const char* text, void* self);
    // Throws the failed connect's error in words, with its next step.
    [[noreturn]] void ThrowConnectFailure() const;
    // The certificate a connect went on with, though it failed (--insecure).
    void WarnUnverified() const;

    int handle_ = -1;
    int socketSlot_ = -1;  // where the interrupt handler finds its socket
    int traceHolder_ = -1;
    std::string greeting_;
};
