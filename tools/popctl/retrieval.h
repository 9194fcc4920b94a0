// Where fetch's replies come from: the replies to "RETR n" (the message's
// data follows) and to "DELE n", read in one of two forms, a library
// pipeline that keeps a window of commands in flight, or one command at a
// time. The fetch loop reads both the same way.
#pragma once

#include "tools/popctl/mailbox_listing.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// A "+OK" the fetch was waiting for.
struct RetrievalReply {
    std::size_t index;  // to "RETR n": the message, in the fetch's plan
    bool dele;          // to "DELE n"; else to "RETR n", the session then in its data
};

// An exchange that failed: the library's code (0 after a "-ERR"), and what
// failed ("message 3", "DELE 3", ...).
struct RetrievalFailure {
    int code = 0;
    std::string what;
};

class Retrieval {
public:
    virtual ~Retrieval() = default;
    // True while a reply is still to be read.
    virtual bool More() const = 0;
    // The next reply; throws RetrievalFailure.
    virtual RetrievalReply Next() = 0;
    // Asks the server to delete a message that is stored (delivered in this
    // run or an earlier one); its reply comes through Next. m must outlive
    // the retrieval. Throws RetrievalFailure.
    virtual void Delete(const ListedMessage& m) = 0;
    // Once every reply is read: the session takes commands again. Throws
    // RetrievalFailure.
    virtual void Finish() {}
};

// Opens the library pipeline when the server's "CAPA" lists PIPELINING
// (true), or leaves the session as it is (false). Throws PopctlError when
// the question fails.
bool OpenPipeline(int handle);
// The replies to a "RETR" for every message of plan, which must outlive
// it: through the pipeline OpenPipeline opened, or one command at a time.
// Sends the first commands (throws RetrievalFailure).
std::unique_ptr<Retrieval> StartRetrieval(int handle, const std::vector<ListedMessage>& plan, bool pipelined);
