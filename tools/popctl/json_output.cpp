#include "tools/popctl/json_output.h"

#include <cstdio>
#include <utility>

namespace {

Json& PendingResult() {
    static Json fields = Json::object();
    return fields;
}

}  // namespace

Json Rfc3339(const SYSTEMTIME& t) {
    if (t.wYear == 0) return nullptr;
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

Json TextOrNull(const std::string& text) {
    if (text.empty()) return nullptr;
    return text;
}

Json ErrorJson(const PopctlError& e, int exitCode) {
    return {
        {"message", ErrorLine(e)},
        {"cause", CauseWord(exitCode)},
        {"exit_code", exitCode},
        {"library_code", e.code != 0 ? Json(e.code) : Json(nullptr)},
        {"server_response", TextOrNull(e.serverReply)},
        {"response_code", TextOrNull(e.responseCode)},
        {"hint", TextOrNull(e.hint)},
    };
}

Json JsonDocument(const std::string& command, bool ok) { return {{"command", command}, {"ok", ok}}; }

Json FailureDocument(const std::string& command, const PopctlError& error, int exitCode) {
    Json document = JsonDocument(command, false);
    document["error"] = ErrorJson(error, exitCode);
    return document;
}

void WriteJson(const Json& document) {
    const std::string line = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void SetJsonResult(Json fields) { PendingResult() = std::move(fields); }

Json TakeJsonResult() {
    Json fields = Json::object();
    std::swap(fields, PendingResult());
    return fields;
}

Json DestinationJson(const Invocation& inv) {
    for (const char* kind : {"maildir", "mbox", "dir"})
        if (inv.Has(kind)) return {{"kind", kind}, {"path", inv.Value(kind)}};
    return {{"kind", "mda"}, {"command", inv.Value("mda")}};
}

Json AccountsDocument(const std::string& command, int status, int failures, std::size_t accounts, Json entries) {
    Json document = JsonDocument(command, status == 0);
    if (status != 0) {
        PopctlError whole;
        whole.text = status == kExitInterrupted ? std::string("interrupted")
                                                 : std::to_string(failures) + " of " + std::to_string(accounts) +
                                                       (accounts == 1 ? " account" : " accounts") + " failed";
        document["error"] = ErrorJson(whole, status);
    }
    document["accounts"] = std::move(entries);
    return document;
}

Json FetchSummaryJson(const FetchResult& r, const Json& destination) {
    Json oversized = Json::array();
    for (const LeftMessage& m : r.oversized) oversized.push_back({{"number", m.number}, {"size", m.size}});
    return {
        {"fetched", r.fetched},   {"bytes", r.bytes},         {"skipped", r.skipped},
        {"deleted", r.deleted},   {"oversized", oversized},   {"postponed", r.postponed},
        {"destination", destination},
    };
}
