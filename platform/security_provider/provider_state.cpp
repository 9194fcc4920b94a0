// The provider's process state: the handle tables, the input BIO and the
// certificate library entries it uses.
#include "platform/security_provider/security_provider.h"

#include "platform/base.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace sspi {

namespace {

// Keeps the state the provider's calls share. A handle carries an id and a kind mark; the New
// functions store a record under a fresh id, the Find functions check the mark and look the id up,
// and the Drop functions erase it, all under one lock. Apart from the tables, it builds the BIO
// through which OpenSSL reads a caller's buffer without an intermediate copy, and binds the
// certificate functions once.
constexpr DWORD kCredentialMark = 0x43524544;  // "CRED"
constexpr DWORD kContextMark = 0x43545854;     // "CTXT"

// Both maps draw ids from one counter, and unique_ptr makes the tables the owners of the records.
struct Tables {
    std::mutex lock;
    DWORD nextId = 1;
    std::map<DWORD, std::unique_ptr<Credential>> credentials;
    std::map<DWORD, std::unique_ptr<Context>> contexts;
};
Tables& State() {
    static Tables tables;
    return tables;
}

// The mark stops a context handle from matching a credential. The lock covers the lookup but not
// later use of the returned pointer, so a record must not be dropped while another thread still
// uses it.
template <typename Record>
Record* Find(std::map<DWORD, std::unique_ptr<Record>>& table, const SecHandle* handle, DWORD mark) {
    if (handle == nullptr || handle->dwUpper != mark) return nullptr;
    std::lock_guard guard(State().lock);
    auto found = table.find(handle->dwLower);
    return found == table.end() ? nullptr : found->second.get();
}

// The input BIO: reads serve the span and mark what was taken; an empty
// span asks to retry, as a socket with no data would.
int SpanRead(BIO* bio, char* buffer, int size) {
    auto* span = static_cast<InputSpan*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t left = span->length - span->taken;
    if (left == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    // Serves the smaller of what is left and what is asked: with 10 bytes left and size 4 it
    // copies 4, and the next read starts 4 bytes further on.
    size_t count = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
    std::memcpy(buffer, span->data + span->taken, count);
    span->taken += count;
    return static_cast<int>(count);
}

long SpanControl(BIO* bio, int command, long, void*) {
    auto* span = static_cast<InputSpan*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_PENDING:
        return static_cast<long>(span->length - span->taken);
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int SpanCreate(BIO* bio) {
    // OpenSSL refuses reads on a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Freed when the module is unloaded, so a program that stops the library
// (and unloads the module) leaves no allocation behind.
struct SpanMethodHolder {
    BIO_METHOD* method;
    ~SpanMethodHolder() { BIO_meth_free(method); }
};

BIO_METHOD* SpanMethod() {
    // Built once, because each BIO_get_new_index call uses up a type number.
    static SpanMethodHolder holder{[] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "caller buffer");
        BIO_meth_set_read(made, &SpanRead);
        BIO_meth_set_ctrl(made, &SpanControl);
        BIO_meth_set_create(made, &SpanCreate);
        return made;
    }()};
    return holder.method;
}

}  // namespace

Credential* FindCredential(const CredHandle* handle) { return Find(State().credentials, handle, kCredentialMark); }
Context* FindContext(const CtxtHandle* handle) { return Find(State().contexts, handle, kContextMark); }

void NewCredential(Credential* credential, CredHandle* handle) {
    Tables& state = State();
    std::lock_guard guard(state.lock);
    DWORD id = state.nextId++;
    // Ownership passes to the table here; the caller must not delete the record afterwards.
    state.credentials[id].reset(credential);
    *handle = {id, kCredentialMark};
}

void NewContext(Context* context, CtxtHandle* handle) {
    Tables& state = State();
    std::lock_guard guard(state.lock);
    DWORD id = state.nextId++;
    state.contexts[id].reset(context);
    *handle = {id, kContextMark};
}

void DropCredential(const CredHandle* handle) {
    std::lock_guard guard(State().lock);
    // Erases by id alone, without checking null or the mark, so the handle must first have passed
    // FindCredential.
    State().credentials.erase(handle->dwLower);
}

void DropContext(const CtxtHandle* handle) {
    std::lock_guard guard(State().lock);
    State().contexts.erase(handle->dwLower);
}

BIO* NewInputBio(InputSpan* span) {
    BIO* bio = BIO_new(SpanMethod());
    // The BIO keeps the pointer, not a copy, so the span must outlive it and can be refilled
    // between reads.
    if (bio != nullptr) BIO_set_data(bio, span);
    return bio;
}

const CertificateEntries* Certificates() {
    // The outcome of the first call is kept, failure included: a null result is not retried.
    static const CertificateEntries* entries = []() -> const CertificateEntries* {
        HMODULE library = LoadLibraryA("crypt32.dll");
        if (library == nullptr) return nullptr;
        static CertificateEntries bound;
        bound.CertOpenStore = reinterpret_cast<CertOpenStore_proc>(GetProcAddress(library, "CertOpenStore"));
        bound.CertCloseStore = reinterpret_cast<CertCloseStore_proc>(GetProcAddress(library, "CertCloseStore"));
        bound.CertAddEncodedCertificateToStore = reinterpret_cast<CertAddEncodedCertificateToStore_proc>(
            GetProcAddress(library, "CertAddEncodedCertificateToStore"));
        bound.CertGetCertificateContextProperty = reinterpret_cast<CertGetCertificateContextProperty_proc>(
            GetProcAddress(library, "CertGetCertificateContextProperty"));
        // All four or none, so a caller that checks the pointer need not check each entry.
        if (!bound.CertOpenStore || !bound.CertCloseStore || !bound.CertAddEncodedCertificateToStore ||
            !bound.CertGetCertificateContextProperty)
            return nullptr;
        return &bound;
    }();
    return entries;
}

}  // namespace sspi
