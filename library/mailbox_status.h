// The session's mailbox: the counts and sizes of the last
// "STAT", the current message, and what the server was found to offer.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

struct PopPipeline;      // library/pipelining.cpp
struct PopCapabilities;  // library/capabilities.cpp

struct PopMailbox {
    int64_t messageCount;  // counts and sizes hold the server's whole numbers
    int64_t lastMessage;
    int64_t mailboxSize;
    int64_t deletedSize;
    // The code of the last "STAT" when it failed (its exchange's code,
    // POP_ERROR_UNEXPECTED_REPLY for a "-ERR", POP_ERROR_INVALID_RESPONSE
    // for a reply that cannot be read): the counters are then not the
    // server's. 0 once a "STAT" was read.
    int statusError;
    int currentMessage;
    char messageUid[128];
    int64_t messageSize;
    int64_t bytesReceived;
    DWORD extensionFlags;
    // The server's "CAPA" answer once asked (PopGetCapabilities), or null.
    PopCapabilities* capabilities;
    // Commands sent ahead of their replies (PopPipelineOpen), or null.
    PopPipeline* pipeline;
};
