#pragma once
// The body read stages: into memory (at most 1 MiB without a declared length), pulled by a
// consumer, or read and dropped.
#include <memory>
#include "IScheduler.h"
#include "JHttpStageReadBase.h"
#include "VrMemBlock.h"

namespace sockets {
namespace jhttp {

class JHttpStageSyncReadBody : public JHttpStageReadBodyBase {
public:
    explicit JHttpStageSyncReadBody(const std::shared_ptr<VrMemBlock>& store) : _store(store), _maxDeclared(0) {}

    // A body that declares more than this many bytes fails with 2011 before any of it is read
    // (0: no bound but what memory allows).
    void setMaxDeclaredLength(vruint64 bytes) { _maxDeclared = bytes; }

    void readAvailable() override;
    void onResponse(const JHttpResponse& response) override;

private:
    JHttpStageSyncReadBody(const JHttpStageSyncReadBody&) = delete;
    JHttpStageSyncReadBody& operator=(const JHttpStageSyncReadBody&) = delete;

    // Room for the next read: false when a failure was reported.
    bool _makeRoom();
    void _cut();

    std::shared_ptr<VrMemBlock> _store;
    vruint64 _maxDeclared;
};

class JHttpStageAsyncReadBody : public JHttpStageReadBodyBase, public IHttpBodyReader {
public:
    JHttpStageAsyncReadBody();
    ~JHttpStageAsyncReadBody() override;

    void setBodyListener(IHttpBodyListener* listener) { _bodyListener = listener; }

    void cancel() override;
    void reportCompleted() override;
    void reportFailed(const VrResult& result) override;
    void reportTimedOut() override;
    void readAvailable() override;
    void onResponse(const JHttpResponse& response) override;

    VrResult read(uint8_t* dest, vruint64 size, vruint64& got) override;

    // Posted tasks hold the stage weakly: one that runs after the stage is gone does nothing.
    class JNotifyDataAvailableTask : public jscheduler::ISchedulerTask {
    public:
        explicit JNotifyDataAvailableTask(const std::weak_ptr<JHttpStageAsyncReadBody>& stage) : _stage(stage) {}
        void executeTask(jscheduler::IScheduler* scheduler) override;

    private:
        JNotifyDataAvailableTask(const JNotifyDataAvailableTask&) = delete;
        JNotifyDataAvailableTask& operator=(const JNotifyDataAvailableTask&) = delete;
        std::weak_ptr<JHttpStageAsyncReadBody> _stage;
    };

    class JStageReportTask : public jscheduler::ISchedulerTask {
    public:
        JStageReportTask(const std::weak_ptr<JHttpStageAsyncReadBody>& stage, const VrResult& result)
            : _stage(stage), _result(result) {}
        void executeTask(jscheduler::IScheduler* scheduler) override;

    private:
        JStageReportTask(const JStageReportTask&) = delete;
        JStageReportTask& operator=(const JStageReportTask&) = delete;
        std::weak_ptr<JHttpStageAsyncReadBody> _stage;
        VrResult _result;
    };

protected:
    // The end of the body, told to the host from a posted task: only the first one counts.
    void _reportDone(const VrResult& result);

private:
    JHttpStageAsyncReadBody(const JHttpStageAsyncReadBody&) = delete;
    JHttpStageAsyncReadBody& operator=(const JHttpStageAsyncReadBody&) = delete;

    std::shared_ptr<JHttpStageAsyncReadBody> _self();
    void _cancelTasks();

    bool _completed;
    IHttpBodyListener* _bodyListener;
    std::shared_ptr<JStageReportTask> _reportTask;
    std::shared_ptr<JNotifyDataAvailableTask> _notifyTask;
};

class JHttpStageDiscardResponseBody : public JHttpStageReadBodyBase {
public:
    // Bytes dropped per pass before the scheduler gets its turn.
    static const vruint64 kDiscardPerPass = 64 * 1024;

    JHttpStageDiscardResponseBody() : _bytesToDiscard(0) {}

    void setBytesToDiscard(vruint64 bytes) { _bytesToDiscard = bytes; }
    vruint64 getBytesToDiscard() const { return _bytesToDiscard; }

    void start(jscheduler::IScheduler* scheduler) override;
    void readAvailable() override;

private:
    vruint64 _bytesToDiscard;
};

}  // namespace jhttp
}  // namespace sockets
