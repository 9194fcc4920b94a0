// The event side of an object: one connection point per event interface,
// holding the sinks that advised and calling them by dispatch id.
#pragma once

#include "platform/automation/automation.h"

#include <vector>

class CConnectionPoint : public IConnectionPoint {
public:
    // owner is the object whose container holds this point; the point
    // lives and counts references with it.
    CConnectionPoint(IUnknown* owner, const IID& iid) : owner_(owner), iid_(iid) {}
    ~CConnectionPoint();
    CConnectionPoint(const CConnectionPoint&) = delete;
    CConnectionPoint& operator=(const CConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    // The sink is asked for the event interface, then for IDispatch;
    // CONNECT_E_CANNOTCONNECT when it offers neither.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;  // CONNECT_E_NOCONNECTION for an unknown cookie

    const IID& Interface() const { return iid_; }
    size_t SinkCount() const { return sinks_.size(); }
    // Calls each sink that is advised when the call reaches it; a sink may
    // advise or unadvise from inside its handler.
    void Invoke(DISPID id, DISPPARAMS* params);
    void UnadviseAll();

private:
    struct Sink {
        DWORD cookie;
        IDispatch* sink;
    };
    IUnknown* owner_;
    IID iid_;
    std::vector<Sink> sinks_;
    DWORD nextCookie_ = 1;
};
