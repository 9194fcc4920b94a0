// The session's exchange: what the command and reply exchange
// (library/command_exchange.cpp) and the connect keep of the last command
// and reply, and what keeps a command from going out.
#pragma once

struct PopExchange {
    int replyPending;
    int positiveReply;
    int busy;  // a submission between blocks, a password change: no command, no write
    // The reply owed (or the next one) is the greeting. Not a state of its
    // own: a host may read the greeting before the connect event comes.
    int greetingPending;
    char replyText[512];
    // The response code in brackets at the start of the last "-ERR" text
    // ("IN-USE", "SYS/TEMP"), or empty.
    char responseCode[32];
    char commandLine[256];
};
