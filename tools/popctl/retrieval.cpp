#include "tools/popctl/retrieval.h"

#include "library/popclient.h"

#include <deque>

namespace {

// "RETR" commands in flight when the server pipelines: enough to keep it
// busy across a round trip, few enough that a failure wastes little.
constexpr int kPipelineWindow = 128;

// The exchange about message m failed, what ("message", "DELE") naming
// it; a "-ERR" leaves no code of its own.
[[noreturn]] void Fail(const char* what, const ListedMessage& m) {
    throw RetrievalFailure{PopGetLastError(), std::string(what) + " " + std::to_string(m.number)};
}

// Every "RETR" queued at once; the library sends what the window has room
// for. A "DELE" joins the queue when the fetch asks for it (a message of
// this run after it is delivered), so the replies come in the order of this
// list of what each one answers.
class PipelinedRetrieval : public Retrieval {
public:
    PipelinedRetrieval(int handle, const std::vector<ListedMessage>& plan) : handle_(handle), plan_(plan) {
        for (std::size_t i = 0; i < plan_.size(); ++i) Queue("RETR", plan_[i], i);
    }
    bool More() const override { return !owed_.empty(); }
    RetrievalReply Next() override {
        const Owed owed = owed_.front();
        owed_.pop_front();
        if (PopPipelineNext(handle_) != 1) Fail(owed.reply.dele ? "DELE" : "message", *owed.message);
        return owed.reply;
    }
    void Delete(const ListedMessage& m) override { Queue("DELE", m, 0); }
    void Finish() override {
        if (PopPipelineClose(handle_) != 0) throw RetrievalFailure{PopGetLastError(), "the pipelined replies"};
    }

private:
    struct Owed {
        RetrievalReply reply;
        const ListedMessage* message;
    };
    void Queue(const char* command, const ListedMessage& m, std::size_t index) {
        const bool retr = command[0] == 'R';
        if (PopPipelineQueue(handle_, command, std::to_string(m.number).c_str(), retr) != 0) Fail(command, m);
        owed_.push_back({{index, !retr}, &m});
    }

    int handle_;
    const std::vector<ListedMessage>& plan_;
    std::deque<Owed> owed_;
};

// Each command sent when the one before is answered. A "DELE" is answered
// at once; its reply is handed out by the next Next, as a pipeline would.
class OneAtATime : public Retrieval {
public:
    OneAtATime(int handle, const std::vector<ListedMessage>& plan) : handle_(handle), plan_(plan) {}
    bool More() const override { return next_ < plan_.size() || !deleted_.empty(); }
    RetrievalReply Next() override {
        if (!deleted_.empty()) {
            const RetrievalReply reply = deleted_.front();
            deleted_.pop_front();
            return reply;
        }
        const std::size_t index = next_++;
        Send("RETR", "message", plan_[index]);
        PopSetMultiLine(handle_, 1);
        return {index, false};
    }
    void Delete(const ListedMessage& m) override {
        Send("DELE", "DELE", m);
        deleted_.push_back(RetrievalReply{0, true});
    }

private:
    void Send(const char* command, const char* what, const ListedMessage& m) {
        if (PopSendCommand(handle_, command, std::to_string(m.number).c_str()) != 1) Fail(what, m);
    }

    int handle_;
    const std::vector<ListedMessage>& plan_;
    std::size_t next_ = 0;
    std::deque<RetrievalReply> deleted_;
};

}  // namespace

bool OpenPipeline(int handle) {
    return ServerHasCapability(handle, "PIPELINING") && PopPipelineOpen(handle, kPipelineWindow) == 0;
}

std::unique_ptr<Retrieval> StartRetrieval(int handle, const std::vector<ListedMessage>& plan, bool pipelined) {
    if (pipelined) return std::make_unique<PipelinedRetrieval>(handle, plan);
    return std::make_unique<OneAtATime>(handle, plan);
}
