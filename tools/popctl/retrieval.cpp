#include "tools/popctl/retrieval.h"

#include "library/popclient.h"

#include <deque>
#include <optional>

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
// for. A "DELE" joins the queue after its message is delivered, so the
// replies come in the order of this list of what each one answers.
class PipelinedRetrieval : public Retrieval {
public:
    PipelinedRetrieval(int handle, const std::vector<ListedMessage>& plan) : handle_(handle), plan_(plan) {
        for (std::size_t i = 0; i < plan_.size(); ++i) Queue("RETR", i);
    }
    bool More() const override { return !owed_.empty(); }
    RetrievalReply Next() override {
        const RetrievalReply reply = owed_.front();
        owed_.pop_front();
        if (PopPipelineNext(handle_) != 1) Fail(reply.dele ? "DELE" : "message", plan_[reply.index]);
        return reply;
    }
    void Delete(std::size_t index) override { Queue("DELE", index); }
    void Finish() override {
        if (PopPipelineClose(handle_) != 0) throw RetrievalFailure{PopGetLastError(), "the pipelined replies"};
    }

private:
    void Queue(const char* command, std::size_t index) {
        const bool retr = command[0] == 'R';
        if (PopPipelineQueue(handle_, command, std::to_string(plan_[index].number).c_str(), retr) != 0)
            Fail(command, plan_[index]);
        owed_.push_back({index, !retr});
    }

    int handle_;
    const std::vector<ListedMessage>& plan_;
    std::deque<RetrievalReply> owed_;
};

// Each command sent when the one before is answered. A "DELE" is answered
// at once; its reply is handed out by the next Next, as a pipeline would.
class OneAtATime : public Retrieval {
public:
    OneAtATime(int handle, const std::vector<ListedMessage>& plan) : handle_(handle), plan_(plan) {}
    bool More() const override { return next_ < plan_.size() || deleted_; }
    RetrievalReply Next() override {
        if (deleted_) {
            const RetrievalReply reply = *deleted_;
            deleted_.reset();
            return reply;
        }
        const std::size_t index = next_++;
        Send("RETR", "message", index);
        PopSetMultiLine(handle_, 1);
        return {index, false};
    }
    void Delete(std::size_t index) override {
        Send("DELE", "DELE", index);
        deleted_ = RetrievalReply{index, true};
    }

private:
    void Send(const char* command, const char* what, std::size_t index) {
        if (PopSendCommand(handle_, command, std::to_string(plan_[index].number).c_str()) != 1) Fail(what, plan_[index]);
    }

    int handle_;
    const std::vector<ListedMessage>& plan_;
    std::size_t next_ = 0;
    std::optional<RetrievalReply> deleted_;
};

}  // namespace

bool OpenPipeline(int handle) {
    return ServerHasCapability(handle, "PIPELINING") && PopPipelineOpen(handle, kPipelineWindow) == 0;
}

std::unique_ptr<Retrieval> StartRetrieval(int handle, const std::vector<ListedMessage>& plan, bool pipelined) {
    if (pipelined) return std::make_unique<PipelinedRetrieval>(handle, plan);
    return std::make_unique<OneAtATime>(handle, plan);
}
