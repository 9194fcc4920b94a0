// The security provider's interface ("security.dll", "secur32.dll"): the
// handles, buffers, statuses and the function table that
// InitSecurityInterfaceA returns, with the Schannel credential record and the
// context attributes the system asks for.
#pragma once

#include "platform/wincrypt.h"

using SECURITY_STATUS = LONG;

// Provider handles are two 32-bit words; the provider keeps its own table.
struct SecHandle {
    // Both halves mean something only to the provider, so a caller keeps the pair intact and hands
    // it back by address. Each half is a DWORD, so neither can carry a 64-bit pointer.
    DWORD dwLower;
    DWORD dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
// The high half is signed and the low half is not, so the value is HighPart * 2^32 + LowPart;
// HighPart 1 with LowPart 5 gives 4294967301. Widen HighPart to 64 bits before shifting it.
struct SECURITY_INTEGER {
    DWORD LowPart;
    LONG HighPart;
};
using TimeStamp = SECURITY_INTEGER;

// The provider writes to these fields as well as reading them: a call can change both cbBuffer and
// BufferType. After a call, look buffers up by type, not by the position they had going in.
struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    SecBuffer* pBuffers;
};
constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_EMPTY = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;
// Marks input the call did not consume, with cbBuffer counting the bytes left at the end. If 500
// bytes went in and EXTRA reports 120, the first 380 were used and the last 120 must start the
// next call's input.
constexpr ULONG SECBUFFER_EXTRA = 5;
constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
constexpr ULONG SECBUFFER_ALERT = 17;

// Statuses.
constexpr SECURITY_STATUS SEC_E_OK = 0;
// The SEC_I codes are positive, so a "not negative" test accepts them along with SEC_E_OK. Here
// the handshake still needs another round trip, so compare with SEC_E_OK to know it has finished.
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
// DecryptMessage returns this when the peer has closed its side in an orderly way, which tells a
// real end of stream from a dropped connection.
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
// The server asked for a client certificate and the credential holds none that fits.
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
// Comes from DecryptMessage and sends the caller back to InitializeSecurityContextA with the
// existing context; application data resumes once that loop completes.
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
// The SEC_E failure codes have the top bit set, beyond the range of a signed 32-bit value, hence
// the casts. This one becomes -2146893056, and that sign is what separates failures from the SEC_I
// codes.
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<SECURITY_STATUS>(0x8009030F);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
// Negative, yet not fatal: the input ends partway through a record. Keep the bytes already
// received, append more from the socket and repeat the call.
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<SECURITY_STATUS>(0x80090322);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030D);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090327);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<SECURITY_STATUS>(0x80090326);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<SECURITY_STATUS>(0x80090331);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090330);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_PROTOCOL = static_cast<SECURITY_STATUS>(0x80090367);

// Credential use and request flags.
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
// With this flag the provider allocates the output token, and the caller must release it through
// FreeContextBuffer, not with free or delete.
constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr ULONG ISC_REQ_EXTENDED_ERROR = 0x4000;
constexpr ULONG ISC_REQ_STREAM = 0x8000;
// Same bit as the request flag, but read from the returned attributes. When it is set on a failed
// call, the output token may hold an alert that should still go to the peer.
constexpr ULONG ISC_RET_EXTENDED_ERROR = 0x4000;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;

// Context attributes.
constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
// The attribute number alone decides what the untyped buffer argument must point to, so the
// compiler cannot catch a mismatch. This one yields a CERT_CONTEXT pointer that the caller must
// release.
constexpr ULONG SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr ULONG SECPKG_ATTR_ISSUER_LIST_EX = 0x59;
constexpr ULONG SECPKG_ATTR_CONNECTION_INFO = 0x5A;

// Sizes one record's buffer as header + message + trailer: with 13 and 16 bytes of framing, a
// 1000-byte message needs 1029. Plaintext longer than cbMaximumMessage has to be split over
// several records. Query it once the handshake is complete.
struct SecPkgContext_StreamSizes {
    ULONG cbHeader;
    ULONG cbTrailer;
    ULONG cbMaximumMessage;
    ULONG cBuffers;
    ULONG cbBlockSize;
};
// The provider allocates the aIssuers array; release it with FreeContextBuffer after use.
struct SecPkgContext_IssuerListInfoEx {
    CERT_NAME_BLOB* aIssuers;
    DWORD cIssuers;
};
struct SecPkgContext_ConnectionInfo {
    DWORD dwProtocol;
    ALG_ID aiCipher;
    DWORD dwCipherStrength;
    ALG_ID aiHash;
    DWORD dwHashStrength;
    ALG_ID aiExch;
    DWORD dwExchStrength;
};

// The Schannel package and its credential record.
inline constexpr const char* UNISP_NAME_A = "Microsoft Unified Security Protocol Provider";
constexpr DWORD SCHANNEL_CRED_VERSION = 4;
// Passed to AcquireCredentialsHandleA as the untyped authData, so the layout must match what
// Schannel expects and dwVersion must be SCHANNEL_CRED_VERSION. Zero the record first: zero in the
// optional fields selects defaults.
struct SCHANNEL_CRED {
    DWORD dwVersion;
    DWORD cCreds;
    const CERT_CONTEXT** paCred;
    HCERTSTORE hRootStore;
    DWORD cMappers;
    void** aphMappers;
    DWORD cSupportedAlgs;
    ALG_ID* palgSupportedAlgs;
    // An OR of the protocol bits below; TLS 1.1 with TLS 1.2 is 0x200 | 0x800 = 0xA00. Zero leaves
    // the choice to the system.
    DWORD grbitEnabledProtocols;
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;
    DWORD dwCredFormat;
};
// Schannel then skips its own check of the server's certificate, so the caller must verify the
// chain and the host name before sending data.
constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x10;

// Client-side protocol bits.
constexpr DWORD SP_PROT_PCT1_CLIENT = 0x2;
// Each version's client bit is four times the previous one, because the bit between them belongs
// to the server side.
constexpr DWORD SP_PROT_SSL2_CLIENT = 0x8;
constexpr DWORD SP_PROT_SSL3_CLIENT = 0x20;
constexpr DWORD SP_PROT_TLS1_CLIENT = 0x80;
constexpr DWORD SP_PROT_TLS1_1_CLIENT = 0x200;
constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x800;
constexpr DWORD SP_PROT_TLS1_3_CLIENT = 0x2000;

// Algorithm identifiers of the connection information.
constexpr ALG_ID CALG_RC2 = 0x6602;
constexpr ALG_ID CALG_RC4 = 0x6801;
constexpr ALG_ID CALG_DES = 0x6601;
constexpr ALG_ID CALG_3DES = 0x6603;
constexpr ALG_ID CALG_SKIPJACK = 0x660A;
constexpr ALG_ID CALG_AES_128 = 0x660E;
constexpr ALG_ID CALG_AES_192 = 0x660F;
// An identifier packs a class from bit 13, a type from bit 9 and a number below: 0x6610 is 0x6000
// (encryption) + 0x600 (block cipher) + 0x10.
constexpr ALG_ID CALG_AES_256 = 0x6610;
constexpr ALG_ID CALG_AES = 0x6611;
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr ALG_ID CALG_DH_SF = 0xAA01;
constexpr ALG_ID CALG_DH_EPHEM = 0xAA02;
constexpr ALG_ID CALG_KEA_KEYX = 0xAA04;
constexpr ALG_ID CALG_ECDH = 0xAA05;
constexpr ALG_ID CALG_ECDH_EPHEM = 0xAE06;

// Entry points of the function table.
using ACQUIRE_CREDENTIALS_HANDLE_FN_A = SECURITY_STATUS (*)(const char* principal, const char* package,
                                                            ULONG credentialUse, void* logonId, void* authData,
                                                            void* getKeyFunction, void* getKeyArgument,
                                                            CredHandle* credential, TimeStamp* expiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(CredHandle* credential);
using INITIALIZE_SECURITY_CONTEXT_FN_A = SECURITY_STATUS (*)(CredHandle* credential, CtxtHandle* context,
                                                             const char* targetName, ULONG contextRequest,
                                                             ULONG reserved1, ULONG targetDataRep,
                                                             SecBufferDesc* input, ULONG reserved2,
                                                             CtxtHandle* newContext, SecBufferDesc* output,
                                                             ULONG* contextAttributes, TimeStamp* expiry);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle* context);
using QUERY_CONTEXT_ATTRIBUTES_FN_A = SECURITY_STATUS (*)(CtxtHandle* context, ULONG attribute, void* buffer);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void* buffer);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(CtxtHandle* context, ULONG quality, SecBufferDesc* message,
                                               ULONG sequence);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(CtxtHandle* context, SecBufferDesc* message, ULONG sequence,
                                               ULONG* quality);
using SECURITY_ENTRY = void*;  // an entry the system never calls

// The version word, then 27 entries in the published order: EncryptMessage
// and DecryptMessage are the 26th and 27th.
struct SecurityFunctionTableA {
    // Callers reach entries by offset, so unused ones must stay in place. With 8-byte pointers the
    // version word is padded to 8, which puts AcquireCredentialsHandleA at offset 24.
    ULONG dwVersion;
    SECURITY_ENTRY EnumerateSecurityPackagesA;
    SECURITY_ENTRY QueryCredentialsAttributesA;
    ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    SECURITY_ENTRY Reserved2;
    // The first call passes a null context and receives one through newContext; later calls pass
    // that context along with the peer's bytes.
    INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA;
    SECURITY_ENTRY AcceptSecurityContext;
    SECURITY_ENTRY CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    SECURITY_ENTRY ApplyControlToken;
    QUERY_CONTEXT_ATTRIBUTES_FN_A QueryContextAttributesA;
    SECURITY_ENTRY ImpersonateSecurityContext;
    SECURITY_ENTRY RevertSecurityContext;
    SECURITY_ENTRY MakeSignature;
    SECURITY_ENTRY VerifySignature;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    SECURITY_ENTRY QuerySecurityPackageInfoA;
    SECURITY_ENTRY Reserved3;
    SECURITY_ENTRY Reserved4;
    SECURITY_ENTRY ExportSecurityContext;
    SECURITY_ENTRY ImportSecurityContextA;
    SECURITY_ENTRY AddCredentialsA;
    SECURITY_ENTRY Reserved8;
    SECURITY_ENTRY QuerySecurityContextToken;
    // Encrypts the data buffer in place and fills in the header and trailer around it. Send the
    // sum of the returned cbBuffer values, as the trailer can come back shorter than its maximum.
    ENCRYPT_MESSAGE_FN EncryptMessage;
    // Also works in place: the returned data buffer points into the input, so use the plaintext
    // before reading more over it.
    DECRYPT_MESSAGE_FN DecryptMessage;
    SECURITY_ENTRY SetContextAttributesA;
};
using INIT_SECURITY_INTERFACE_A = SecurityFunctionTableA* (*)();
