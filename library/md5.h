// MD5 message digest (RFC 1321), for the APOP login.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

struct Md5Context {
    DWORD state[4];  // chaining words A, B, C, D
    uint64_t bits;   // message length so far, in bits
    BYTE block[64];  // bytes of the block not yet transformed
};

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const void* data, size_t length);
// Writes the 16-byte digest and clears the context.
void Md5Final(Md5Context* context, BYTE digest[16]);
