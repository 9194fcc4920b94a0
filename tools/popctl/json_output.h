// popctl --json: one JSON document on stdout for a run, built from the same
// result a command prints as text. The schema is in popctl(1), JSON OUTPUT;
// fields are only ever added to it.
#pragma once

#include "library/popclient.h"
#include "tools/popctl/arguments.h"
#include "tools/popctl/failure.h"
#include "tools/popctl/fetch.h"

#include <nlohmann/json.hpp>
#include <string>

// Fields keep the order they are added in, so "command" and "ok" come first.
using Json = nlohmann::ordered_json;

// A UTC time in RFC 3339 ("2027-01-02T18:30:00Z"); null when there is none.
Json Rfc3339(const SYSTEMTIME& time);
// A text that is known only sometimes: null for "".
Json TextOrNull(const std::string& text);
// The "error" object of a failure the process exits with exitCode for.
Json ErrorJson(const PopctlError& error, int exitCode);
// {"command": command, "ok": ok}, the start of every document.
Json JsonDocument(const std::string& command, bool ok);
// {"command": command, "ok": false, "error": ErrorJson(error, exitCode)}.
Json FailureDocument(const std::string& command, const PopctlError& error, int exitCode);
// The document as one line on stdout, flushed. Bytes that are not UTF-8
// (a server's uid or reply) become U+FFFD rather than fail the output.
void WriteJson(const Json& document);

// A command run with --json hands the fields of its result here instead of
// printing them; main takes them and prints the run's one document.
void SetJsonResult(Json fields);
Json TakeJsonResult();

// Where a fetch delivers: {"kind": "maildir", "mbox" or "dir", "path": ...}
// or {"kind": "mda", "command": ...}, as the options name it.
Json DestinationJson(const Invocation& inv);
// The one document of fetch --all-accounts: "accounts" (an entry each:
// {"account", "ok", and the fetch's fields or "error"}) and, when status
// is not 0, an "error" that counts the failed accounts.
Json AccountsDocument(const std::string& command, int status, int failures, std::size_t accounts, Json entries);
// A fetch's summary: fetched, bytes, skipped, deleted, oversized
// [{number, size}], postponed and destination.
Json FetchSummaryJson(const FetchResult& result, const Json& destination);
