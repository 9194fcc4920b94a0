// The session's exchange: what the command and reply exchange
// (library/command_exchange.cpp) and the connect keep of the last command
// and reply, and what keeps a command from going out.
#pragma once

// Where a connect stands. Until it is done every command and write is
// refused (POP_ERROR_BUSY): with implicit security no reply is owed before
// the handshake, yet a command sent then would go out in the clear.
enum PopConnectState : int {
    POP_CONNECT_DONE = 0,
    POP_CONNECT_AWAITED = 1,  // non-blocking: waiting for the connect event
    POP_CONNECT_RUNNING = 2,  // greeting and secure steps under way, or failed
};

struct PopExchange {
    int replyPending;
    int positiveReply;
    int busy;  // a submission between blocks, a password change: no command, no write
    int greetingPending;
    int connectPending;  // a PopConnectState other than done
    char replyText[512];
    // The response code in brackets at the start of the last "-ERR" text
    // ("IN-USE", "SYS/TEMP"), or empty.
    char responseCode[32];
    char commandLine[256];
};
