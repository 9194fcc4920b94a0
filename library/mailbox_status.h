// The session's mailbox: the counts and sizes of the last
// "STAT", the current message, and what the server was found to offer.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

struct PopPipeline;      // library/pipelining.cpp
struct PopCapabilities;  // library/capabilities.cpp
struct PopMessageFacts;  // library/mailbox_status.cpp
struct PopSession;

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
    // Sizes and ids of messages the server gave in this session, for the
    // retrievals (PopNoteMessageSize), or null.
    PopMessageFacts* facts;
};

// What the server said of a message in this session, kept for the
// retrievals only: a message's size and id do not change within a session
// (RFC 1939), so a retrieval need not ask them again. The queries still ask
// about any message but the current one. A size of 0 is not kept (as for
// the current message); neither is an empty id.
void PopNoteMessageSize(PopSession* session, int number, int64_t size);
void PopNoteMessageUid(PopSession* session, int number, const char* uid);
// The kept size (0: not known) and id (false: not known; uid then empty),
// the current message's included.
int64_t PopKnownMessageSize(const PopSession* session, int number);
bool PopKnownMessageUid(const PopSession* session, int number, char uid[128]);
void PopForgetMessageFacts(PopSession* session);
