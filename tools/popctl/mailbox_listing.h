// The whole mailbox in two round trips: one multi-line "LIST" and one
// "UIDL", instead of a "LIST n" and a "UIDL n" for every message; and
// whether the server lists a capability.
#pragma once

#include <string>
#include <vector>

struct ListedMessage {
    int number;
    long long size;
    std::string uid;  // empty when the server gives none
};

// Every message the server lists, in its order; uids from "UIDL" when
// withUids and the server answers it ("-ERR" leaves them empty). Throws
// PopctlError when "LIST" fails or a line is not "n size".
std::vector<ListedMessage> ListMailbox(int handle, bool withUids);
// True when the server's "CAPA" reply lists the capability (the library's
// PopHasCapability); false for "-ERR" (a server without CAPA). Throws when
// the question fails.
bool ServerHasCapability(int handle, const std::string& capability);
