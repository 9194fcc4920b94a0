// popctl's commands; each returns the exit status or throws PopctlError.
#pragma once

#include "tools/popctl/arguments.h"
#include "tools/popctl/mailbox_listing.h"

#include <vector>

int RunStat(const Invocation& inv);
int RunList(const Invocation& inv);
int RunUidl(const Invocation& inv);
int RunTop(const Invocation& inv);
int RunRetr(const Invocation& inv);
int RunFetch(const Invocation& inv);
int RunDele(const Invocation& inv);
int RunHeader(const Invocation& inv);
int RunSender(const Invocation& inv);
int RunSend(const Invocation& inv);
int RunPasswd(const Invocation& inv);
int RunRaw(const Invocation& inv);
int RunInfo(const Invocation& inv);
int RunDemo(const Invocation& inv);
int RunControl(const Invocation& inv);
// Runs until a stop signal; 0 then.
int RunWatch(const Invocation& inv);

// Reads the current multi-line data to its end into fd; throws on failure.
void CopyData(int handle, int fd, const std::string& what);
int MessageNumber(const Invocation& inv, std::size_t index);
// Message N (only > 0) or every message of the logged-in session, each by
// its own "LIST n" (when sizes; else size -1) and "UIDL n"; a message
// without an id keeps uid "" unless idsRequired, which makes it a failure.
std::vector<ListedMessage> ListMessages(int handle, int only, bool sizes, bool idsRequired);
