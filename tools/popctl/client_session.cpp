/*
 * Opens, logs in to and ends POP3 sessions through the library, and turns a failed connect into an
 * error with words, a hint and an exit status. The trust files go into the process environment
 * first, since the library reads them from there; then the library is started, then sessions are
 * opened. A session runs from ConnectSettingsFrom through Connect, which also checks a pinned
 * certificate, and Login to either Quit or Abandon. All sessions share one interrupt flag and one
 * table of sockets with the signal handler, so each socket is entered after its connect and taken
 * out before its handle is freed.
 */
#include "tools/popctl/client_session.h"

#include "library/popclient.h"
#include "module/resources.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/password_source.h"
#include "tools/popctl/security_text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sysexits.h>
#include <unistd.h>

std::atomic<int> g_interrupted{0};

namespace {

// The sockets of the open sessions, each plus one (0: a free slot): fetch
// --parallel runs many sessions at once, and an interrupt ends every one.
constexpr int kSocketSlots = 512;
// Static storage starts at zero, so every slot is free before the first session. Socket 7 is
// stored as 8 and socket 0 as 1, which keeps descriptor 0 distinct from a free slot.
std::atomic<int> g_sockets[kSocketSlots];
// An atomic built on a lock could deadlock here: the signal may arrive while the interrupted
// thread holds that very lock.
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt handler sets the flag and reads the slots");

// Does only what is allowed inside a signal handler: lock-free atomics and shutdown(). It shuts
// the sockets down but does not close them, so the descriptors still belong to their sessions,
// which free them on their normal path.
void OnInterrupt(int) {
    g_interrupted = 1;
    for (std::atomic<int>& slot : g_sockets) {
        const int socket = slot.load();
        if (socket > 0) ::shutdown(socket - 1, SHUT_RDWR);
    }
}

// A slot holding the socket, or -1 when all are taken (an interrupt then
// ends the session at its next check).
int WatchSocket(int socket) {
    for (int i = 0; i < kSocketSlots; ++i) {
        // Reset on each round, because a failed exchange writes the slot's current value into it;
        // the next round would then compare against another session's socket instead of 0. The
        // exchange is atomic, so two threads cannot claim the same slot.
        int free = 0;
        if (g_sockets[i].compare_exchange_strong(free, socket + 1)) return i;
    }
    return -1;
}

// Takes the slot by reference and sets it to -1, so a second call, or one for a session that never
// got a slot, does nothing.
void UnwatchSocket(int& slot) {
    if (slot >= 0) g_sockets[slot].store(0);
    slot = -1;
}

// The socket library numbers errors as the BSD errno plus 10000; the
// system's own numbers differ, so the common ones are mapped for strerror.
std::string SocketErrorText(int error) {
    struct Mapping {
        int socketError;
        int systemError;
    };
    static const Mapping kMappings[] = {
        {10061, ECONNREFUSED}, {10060, ETIMEDOUT},    {10051, ENETUNREACH},   {10065, EHOSTUNREACH},
        {10054, ECONNRESET},   {10053, ECONNABORTED}, {10049, EADDRNOTAVAIL}, {10050, ENETDOWN},
        {10013, EACCES},       {10055, ENOBUFS},      {10024, EMFILE},
    };
    // 10061 gives the system's text for ECONNREFUSED; a number outside the table, such as 10022,
    // comes out as "socket error 10022".
    for (const Mapping& m : kMappings)
        if (m.socketError == error) return std::strerror(m.systemError);
    return "socket error " + std::to_string(error);
}

// Strips line ends and blanks from the end only: "busy \r\n" becomes "busy", and a text of nothing
// else becomes "". The pointer must not be null.
std::string Trimmed(const char* text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

std::string SecurityLine(const PopSecurityInfo& s) {
    return "protocol " + ProtocolName(s.protocol) + ", cipher " + CipherName(s.cipher) + " (" +
           std::to_string(s.cipherStrength) + " bits), hash " + HashName(s.hash) + ", key exchange " +
           KeyExchangeName(s.keyExchange) + "; certificate " + CertificateStatusName(s.certificateStatus) +
           ", subject " + (s.subject ? s.subject : "-") + ", issuer " + (s.issuer ? s.issuer : "-") + ", valid " +
           DateText(s.issued) + " to " + DateText(s.expires);
}

// The handlers belong to the whole process, so repeating this for each connect changes nothing.
// The zeroed flags leave SA_RESTART out, so a system call the signal interrupts can return EINTR
// instead of resuming its wait.
void WatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

namespace {

void CheckReadable(const std::string& path, const std::string& what) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Only the opening is
    // tested; the contents are not looked at.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) ThrowOwnError("cannot read the " + what + " " + path + ": " + std::strerror(errno), EX_NOINPUT);
    ::close(fd);
}

// Needed above all for the symbolic links: a relative target is resolved from the link's
// directory, not from the caller's. In /home/u, "ca.pem" becomes "/home/u/ca.pem"; if the current
// directory cannot be found, the result is "./ca.pem".
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* here = ::getcwd(nullptr, 0);
    std::string full = std::string(here ? here : ".") + "/" + path;
    std::free(here);
    return full;
}

}  // namespace

TrustSetup::TrustSetup(const GlobalOptions& options) {
    // All three variables are saved before any is changed, and the files are checked before that
    // too, so an unreadable file leaves the environment as it was.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "POPCLIENT_CERTIFICATE_STORE"}) {
        const char* value = std::getenv(name);
        // Keeps "unset" apart from "set to nothing", so the destructor can remove a variable that
        // did not exist. The value is copied, because a later setenv may invalidate the pointer
        // from getenv.
        saved_.push_back({name, value != nullptr, value ? value : ""});
    }
    if (!options.caFile.empty()) CheckReadable(options.caFile, "--ca-file");
    if (!options.certFile.empty()) {
        CheckReadable(options.certFile, "--cert file");
        // Also catches a certificate given without a key: opening an empty path fails, so the run
        // stops here.
        CheckReadable(options.keyFile, "--key file");
    }
    if (!options.caFile.empty()) {
        // Only the given authorities: no directory of the system's either.
        ::setenv("SSL_CERT_FILE", Absolute(options.caFile).c_str(), 1);
        ::setenv("SSL_CERT_DIR", Absolute(options.caFile).c_str(), 1);
    }
    if (!options.certFile.empty()) {
        // The personal store is a directory of "name.crt" with "name.key"
        // beside it: one of popctl's own that holds only this pair.
        const char* tmp = std::getenv("TMPDIR");
        // A relative or empty TMPDIR is passed over for /tmp, because the path goes into the
        // environment and must not depend on the current directory.
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/popctl-cert-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        // mkdtemp replaces the six X's in place, so it needs a writable, terminated buffer. The
        // directory it makes is open to its owner only.
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr)
            ThrowOwnError("cannot make a directory for the client certificate: " + std::string(std::strerror(errno)));
        store_ = name.data();
        // Links instead of copies, so the private key's bytes are not written to the temporary
        // directory.
        if (::symlink(Absolute(options.certFile).c_str(), (store_ + "/client.crt").c_str()) != 0 ||
            ::symlink(Absolute(options.keyFile).c_str(), (store_ + "/client.key").c_str()) != 0)
            ThrowOwnError("cannot link the client certificate into " + store_ + ": " + std::strerror(errno));
        ::setenv("POPCLIENT_CERTIFICATE_STORE", store_.c_str(), 1);
    }
}

TrustSetup::~TrustSetup() {
    // The next account of a run starts from the caller's environment.
    for (const Saved& s : saved_) {
        if (s.set) ::setenv(s.name, s.value.c_str(), 1);
        else ::unsetenv(s.name);
    }
    // Empty when no client certificate was given. Otherwise the links go first, since rmdir
    // removes only an empty directory; unlink takes away the links and leaves the user's files
    // alone.
    if (store_.empty()) return;
    ::unlink((store_ + "/client.crt").c_str());
    ::unlink((store_ + "/client.key").c_str());
    ::rmdir(store_.c_str());
}

// Hashes the bytes with SHA-256 and writes each byte as two digits, high half first: 0x3F becomes
// "3F". The 32 bytes give 95 characters after the prefix. The form must match NormalFingerprint's
// exactly, since CheckFingerprint compares plain strings. A failed digest gives "".
std::string CertificateFingerprint(const std::string& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr)) return "";
    static const char kHex[] = "0123456789ABCDEF";
    std::string text = "SHA256:";
    for (unsigned int i = 0; i < length; ++i) {
        if (i) text += ':';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::string ServerCertificateFingerprint(int handle) {
    std::string der;
    // Asks for the length with no buffer first, then fetches the certificate into a buffer of that
    // size. A length of zero or less from either call ends in "".
    int length = PopGetServerCertificate(handle, nullptr, 0);
    if (length > 0) {
        der.resize(static_cast<std::size_t>(length));
        length = PopGetServerCertificate(handle, reinterpret_cast<unsigned char*>(der.data()), length);
    }
    return length > 0 ? CertificateFingerprint(der) : "";
}

LibraryRun::LibraryRun() {
    PopStartup(PopResourceModule());
    if (!PopInitialize(nullptr)) ThrowLibraryError(-1, POP_ERROR_NETWORK_INIT);
}

LibraryRun::~LibraryRun() {
    // Undoes the constructor's two steps in reverse order.
    PopUninitialize();
    PopShutdown();
}

ConnectSettings ConnectSettingsFrom(const GlobalOptions& options, const std::string& command) {
    ConnectSettings s;
    if (options.host.empty()) throw UsageError{"no server: give --host or --account", command};
    // Brackets are stripped only around a non-empty text: "[::1]" becomes "::1", while "[]" stays
    // as it is.
    s.host = options.host;
    // An IPv6 literal may come in brackets, as in a URL: "[::1]".
    if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']') s.host = s.host.substr(1, s.host.size() - 2);
    // Settled before the port and the fingerprint check, which both read it. With no port given,
    // "implicit" leads to 995 and the other modes to 110; a port that was given wins in every
    // mode.
    s.tls = options.tls.empty() ? "none" : options.tls;
    s.port = options.port != 0 ? options.port : (s.tls == "implicit" ? 995 : 110);
    s.insecure = options.insecure;
    s.fingerprint = options.fingerprint;
    // Without TLS the server presents no certificate, so there would be nothing to compare the pin
    // with.
    if (!s.fingerprint.empty() && s.tls == "none")
        throw UsageError{"--fingerprint needs TLS: --tls=starttls or --tls=implicit", command};
    s.timeout = options.timeout;
    return s;
}

// A user name of "ann\nDELE 1" would reach the server as two commands. Open calls this before
// connecting, and Login calls it again for callers that connect on their own.
void CheckUserName(const std::string& user) {
    if (user.find_first_of("\r\n") != std::string::npos)
        ThrowOwnError("the user name holds a line break (CR or LF); nothing was sent", EX_DATAERR);
}

ClientSession::ClientSession(const GlobalOptions& options) : options_(options) {}

// The session is ended while the line hook still has a live object to call, and the hook is
// removed before the object goes. The trace is stopped before the session that keeps the socket
// interface started is freed.
ClientSession::~ClientSession() {
    Abandon();
    PopSetLineHook(nullptr, nullptr);
    if (traceHolder_ >= 0) {
        PopStopTrace();
        PopFreeSession(traceHolder_);
    }
}

void ClientSession::Verbose(const std::string& text) const {
    if (options_.verbose) std::fprintf(stderr, "popctl: %s\n", text.c_str());
}

// Expects no session to be open, because the handle and the socket slot are overwritten. Whatever
// throws in here leaves an object that the destructor can still clean up.
void ClientSession::Connect(const ConnectSettings& settings) {
    settings_ = settings;
    if (!options_.trace.empty()) {
        // The trace needs the socket interface started, which a session
        // holds; this one holds it from before the connect on.
        if (traceHolder_ < 0) traceHolder_ = PopAllocSession();
        if (traceHolder_ < 0 || !PopStartTrace(options_.trace.c_str(), 0))
            ThrowOwnError("cannot start the socket trace into " + options_.trace, EX_CANTCREAT);
    }
    // Stays 0 for "none", which also skips the certificate warning further down.
    int flags = 0;
    if (settings.tls == "starttls") flags = POP_OPTION_SECURE;
    if (settings.tls == "implicit") flags = POP_OPTION_SECURE | POP_OPTION_IMPLICIT;
    // A pinned certificate is checked below, before anything else is sent.
    if (flags && (settings.insecure || !settings.fingerprint.empty())) flags |= POP_OPTION_ACCEPT_UNVERIFIED;
    Verbose("connecting to " + settings.host + " port " + std::to_string(settings.port) + " (TLS: " +
            settings.tls + ")");
    WatchInterrupts();
    greeting_.clear();
    // Always on: the greeting is kept from it, and --debug shows each line.
    PopSetLineHook(&ClientSession::OnLine, this);
    // The hook has to be in place by now, since the greeting arrives during this call. The socket
    // has no slot until it returns, so an interrupt in the meantime sets the flag but shuts
    // nothing down.
    handle_ = PopConnect(settings.host.c_str(), settings.port, settings.timeout, flags);
    if (handle_ < 0) ThrowConnectFailure();
    socketSlot_ = WatchSocket(static_cast<int>(PopGetSocket(handle_)));
    // The pin takes precedence over --insecure: a certificate that does not match ends the session
    // even when both are given.
    if (!settings.fingerprint.empty()) {
        CheckFingerprint(settings.fingerprint);
    } else if (flags != 0) {
        WarnUnverified();
    }
    PopSetTimeout(handle_, settings.timeout);
    DWORD mode = options_.sevenBit ? 0 : POP_MODE_8BIT;
    PopSetDataMode(handle_, mode);
}

void ClientSession::OnLine(int handle, int direction, const char* text, void* self) {
    auto* session = static_cast<ClientSession*>(self);
    // The first line received, its text after the status word as the last reply's would be.
    if (direction == POP_LINE_RECEIVED && session->greeting_.empty()) {
        // "+OK ready" leaves "ready"; a line without a space leaves "".
        const char* space = std::strchr(text, ' ');
        session->greeting_ = space != nullptr ? space + 1 : "";
    }
    if (!session->options_.debug) return;
    if (direction == POP_LINE_SECURED) {
        PopSecurityInfo security{};
        security.size = sizeof security;
        if (PopGetSecurityInfo(handle, &security))
            std::fprintf(stderr, "popctl: TLS: %s\n", SecurityLine(security).c_str());
        // Returns even when the details could not be read, so this event is not printed as if it
        // were a line from the server.
        return;
    }
    std::fprintf(stderr, "%s %s\n", direction == POP_LINE_SENT ? "-->" : "<--", text);
}

void ClientSession::WarnUnverified() const {
    PopSecurityInfo security{};
    security.size = sizeof security;
    if (!PopGetSecurityInfo(handle_, &security)) return;
    std::string problem = CertificateProblem(security.certificateStatus, security.issuer, security.subject,
                                             security.issued, security.expires, settings_.host);
    // No problem means the certificate would have passed anyway, so --insecure adds no warning.
    if (problem.empty()) return;
    std::fprintf(stderr, "popctl: warning: the server certificate of %s is not trusted: %s; going on as --insecure asks\n",
                 settings_.host.c_str(), problem.c_str());
}

// Goes from the certain causes to the vaguer ones: an interrupt, then error codes that speak for
// themselves, then the step the connect had reached together with the code. The order of the later
// branches matters, because the last ones take whatever the earlier ones left.
void ClientSession::ThrowConnectFailure() const {
    PopConnectFailure f{};
    f.size = sizeof f;
    PopctlError e;
    e.code = PopGetLastError();
    if (!PopGetConnectFailure(&f) || f.code == 0) f.code = e.code;
    // The last error and the failure record fill in for each other; if both are zero the failure
    // counts as a plain connect error.
    if (e.code == 0) e.code = f.code != 0 ? f.code : POP_ERROR_CONNECT;
    const std::string where = settings_.host + " port " + std::to_string(settings_.port);
    const std::string reply = Trimmed(f.reply);
    const bool implicit = settings_.tls == "implicit";
    // Tested first, because an interrupted connect may surface under another code, such as a
    // timeout or a lost connection.
    if (g_interrupted || e.code == POP_ERROR_CANCELED) {
        e.text = "interrupted while connecting to " + where;
        e.exitStatus = kExitInterrupted;
        throw e;
    }
    switch (e.code) {
    case POP_ERROR_INVALID_HOST:
        e.text = "cannot find the address of " + settings_.host;
        e.hint = "check the host name";
        throw e;
    case POP_ERROR_CONNECT:
        e.text = "cannot connect to " + where;
        if (f.socketError != 0) e.text += ": " + SocketErrorText(f.socketError);
        // Refused means the host answered, so the hint asks about the server and its port. The
        // other socket errors leave the host itself in doubt and exit with EX_IOERR.
        if (f.socketError == 10061) {
            e.hint = "is the server running, and is " + std::to_string(settings_.port) + " its port?";
        } else {
            e.exitStatus = EX_IOERR;
            e.hint = f.socketError == 10060 ? "is the host reachable? (--timeout sets the wait)" : "is the host reachable?";
        }
        throw e;
    case POP_ERROR_SERVER_CERTIFICATE:
        e.text = "the server certificate of " + settings_.host + " is not trusted: " +
                 CertificateProblem(f.certificateStatus, f.issuer, f.subject, f.issued, f.expires, settings_.host);
        e.hint = "trust its issuer with --ca-file, or pin this certificate with --fingerprint; --insecure "
                 "goes on regardless (no protection against an impostor)";
        throw e;
    case POP_ERROR_CLIENT_CREDENTIALS:
        e.text = ErrorText(e.code) + " (" + where + ")";
        throw e;
    default:
        break;
    }
    if (f.step == POP_CONNECT_STEP_GREETING && e.code == POP_ERROR_TIMEOUT) {
        e.text = "no greeting from " + where + " within " + std::to_string(settings_.timeout) + " seconds: " +
                 "the server said nothing";
        e.hint = implicit ? "is this the port of its implicit TLS?"
                          : "if the server expects TLS at once on this port, use --tls=implicit";
    } else if (f.step == POP_CONNECT_STEP_GREETING && e.code == POP_ERROR_INVALID_RESPONSE && !reply.empty() &&
               !f.replyPositive) {
        // A negative reply with text is the server's own refusal, so its words are passed on. An
        // empty or positive reply under the same code falls to the next branch, as something that
        // is no POP3 greeting.
        e.text = where + " refused the session";
        e.serverReply = "-ERR " + reply;
        e.exitStatus = EX_UNAVAILABLE;
    } else if (f.step == POP_CONNECT_STEP_GREETING && e.code == POP_ERROR_INVALID_RESPONSE) {
        e.text = "the greeting of " + where + " is not a POP3 greeting";
        e.hint = implicit ? "is this the port of its implicit TLS?" : "is this a POP3 port?";
    } else if (f.step == POP_CONNECT_STEP_STLS && e.code == POP_ERROR_SECURITY_CONTEXT && !f.replyPositive) {
        // The same code at this step has two meanings, told apart by the reply: a negative one is
        // the server declining STLS, a positive one followed by this error is the case below.
        e.text = where + " does not offer STLS";
        e.serverReply = "-ERR " + reply;
        e.hint = "use --tls=implicit with its implicit TLS port (usually 995)";
        e.exitStatus = EX_UNAVAILABLE;
    } else if (f.step == POP_CONNECT_STEP_STLS && e.code == POP_ERROR_SECURITY_CONTEXT) {
        // Those bytes came in the clear, so they cannot count as part of the protected session.
        e.text = where + " sent bytes after its reply to STLS, before the TLS handshake";
    } else if (f.step == POP_CONNECT_STEP_HANDSHAKE && e.code == POP_ERROR_SECURITY_CONTEXT) {
        e.text = "the TLS handshake with " + where + " failed";
        e.hint = implicit ? "the server may speak plain POP3 on this port: use --tls=starttls there, or the "
                            "port of its implicit TLS (usually 995)"
                          : "the server's TLS does not agree with ours";
    } else if (f.step == POP_CONNECT_STEP_HANDSHAKE && e.code == POP_ERROR_TIMEOUT && implicit) {
        // A plain greeting is no TLS record: the handshake waits for the
        // rest of one that never comes.
        e.text = "the TLS handshake with " + where + " got no answer within " + std::to_string(settings_.timeout) +
                 " seconds";
        e.hint = "the server may speak plain POP3 on this port: use --tls=starttls there, or the port of its "
                 "implicit TLS (usually 995)";
    } else if (e.code == POP_ERROR_TIMEOUT) {
        e.text = where + " did not answer within " + std::to_string(settings_.timeout) + " seconds" +
                 (f.step == POP_CONNECT_STEP_HANDSHAKE ? " during the TLS handshake" : "");
        e.hint = "try again later, or raise --timeout";
    } else {
        e.text = ErrorText(e.code) + " (" + where + ")";
        if (!reply.empty()) e.serverReply = reply;
    }
    throw e;
}

void ClientSession::CheckFingerprint(const std::string& pinned) {
    const std::string presented = ServerCertificateFingerprint(handle_);
    // An empty fingerprint never matches, so a server whose certificate cannot be read is turned
    // away like one with the wrong certificate.
    if (!presented.empty() && presented == pinned) {
        Verbose("the server certificate matches the pinned fingerprint");
        PopSetLastError(0);  // the pin stands in for the failed validation
        return;
    }
    // Nothing more goes to this server: no "QUIT", no password.
    Abandon();
    ThrowOwnError("the server certificate's fingerprint " + (presented.empty() ? "(none presented)" : presented) +
                      " is not the pinned " + pinned + "; nothing was sent",
                  EX_PROTOCOL);
}

void ClientSession::Login(const std::string& user, const char* password) {
    CheckUserName(user);
    const std::string& auth = options_.auth;
    // Anything but the three named methods, including an empty setting, means USER. For xoauth2
    // the password argument carries the token.
    int method = auth == "apop" ? POP_AUTH_APOP
                 : auth == "plain" ? POP_AUTH_SASL_PLAIN
                 : auth == "xoauth2" ? POP_AUTH_SASL_XOAUTH2
                                     : POP_AUTH_USER;
    if (options_.allowUnsecuredAuth) method |= POP_AUTH_ALLOW_UNSECURED;
    Verbose("logging in as " + user +
            (auth == "apop" ? " with APOP" : auth == "plain" ? " with SASL PLAIN" : auth == "xoauth2" ? " with SASL XOAUTH2" : ""));
    if (PopLogin(handle_, method, user.c_str(), password) != 0)
        ThrowLibraryError(handle_, POP_ERROR_LOGIN, "user " + user);
}

// True only for plain or xoauth2 with TLS "none" and no --allow-unsecured-auth. It needs no open
// session, just the settings.
bool RefusesUnsecuredLogin(const GlobalOptions& options, const ConnectSettings& settings) {
    const bool sasl = options.auth == "plain" || options.auth == "xoauth2";
    return sasl && settings.tls == "none" && !options.allowUnsecuredAuth;
}

// Must follow Connect, because it reads the host and TLS mode from settings_, which until then
// hold an empty host and "none".
void ClientSession::Login() {
    if (options_.user.empty()) throw UsageError{"no user: give --user or --account", ""};
    // Asked before any credential is obtained, so none is even read.
    if (RefusesUnsecuredLogin(options_, settings_))
        ThrowOwnError("--auth=" + options_.auth + " sends the " +
                      (options_.auth == "plain" ? "password" : "token") +
                      " readable by anyone on the way without TLS: use --tls=starttls or --tls=implicit, "
                      "or --allow-unsecured-auth", EX_CONFIG);
    // Wiped when this returns or throws: the server has it by then.
    Secret secret;
    if (options_.auth == "xoauth2")
        ObtainToken(options_.tokenCommand, secret);
    else
        ObtainPassword({options_.passwordEnv, options_.passwordFile, options_.passwordCommand},
                       "password for " + options_.user + "@" + settings_.host + ": ", secret);
    Login(options_.user, secret.c_str());
}

void ClientSession::Open(const std::string& command) {
    // A missing host or user and a malformed user name are all found before Connect, so such
    // mistakes cost no connection.
    ConnectSettings settings = ConnectSettingsFrom(options_, command);
    if (options_.user.empty()) throw UsageError{"no user: give --user or --account", command};
    CheckUserName(options_.user);
    Connect(settings);
    Login();
}

void ClientSession::Quit() {
    if (handle_ < 0) return;
    int handle = handle_;
    int ok = PopSendCommand(handle, "QUIT", nullptr);
    // Only after the reply to QUIT, so an interrupt can still end the wait for it, but before the
    // handle is freed: a descriptor number may be reused at once, and the handler would then shut
    // down another session's socket.
    UnwatchSocket(socketSlot_);
    // Cleared before the throw below, so the destructor's Abandon does not free the same handle
    // again.
    handle_ = -1;
    if (!ok) {
        PopctlError e;
        // Read before the session is freed. A failure that left no error code is reported as an
        // unexpected reply.
        e.code = PopGetLastError() ? PopGetLastError() : POP_ERROR_UNEXPECTED_REPLY;
        e.text = ErrorText(e.code) + " (QUIT not confirmed: the server may not have deleted anything)";
        PopFreeSession(handle);
        throw e;
    }
    PopFreeSession(handle);
}

// Does nothing without an open session, so it may follow Quit or an earlier Abandon; the
// destructor relies on that.
void ClientSession::Abandon() {
    if (handle_ < 0) return;
    UnwatchSocket(socketSlot_);
    PopFreeSession(handle_);
    handle_ = -1;
}
