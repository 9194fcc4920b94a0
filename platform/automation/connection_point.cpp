/*
 * Keeps the sinks of one event interface and sends events to them. Advise stores the pointer the
 * sink's QueryInterface returned, with its reference, under a new cookie; Unadvise and UnadviseAll
 * give that reference back. Invoke goes by cookie and not by position, so handlers may change the
 * list while an event is under way.
 */
#include "platform/automation/connection_point.h"

CConnectionPoint::~CConnectionPoint() { UnadviseAll(); }

HRESULT CConnectionPoint::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT CConnectionPoint::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

HRESULT CConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr) return E_POINTER;
    return owner_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
}

HRESULT CConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    *cookie = 0;
    void* found = nullptr;
    if (FAILED(sink->QueryInterface(iid_, &found)) && FAILED(sink->QueryInterface(IID_IDispatch, &found)))
        return CONNECT_E_CANNOTCONNECT;
    // The list takes over the reference in found. The cast means that an event interface given as
    // iid_ must derive from IDispatch.
    sinks_.push_back({nextCookie_, static_cast<IDispatch*>(found)});
    *cookie = nextCookie_++;
    return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD cookie) {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->cookie == cookie) {
            IDispatch* sink = it->sink;
            // Erased before the release, which may run sink code that calls back and changes
            // sinks_.
            sinks_.erase(it);
            sink->Release();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

void CConnectionPoint::Invoke(DISPID id, DISPPARAMS* params) {
    std::vector<DWORD> cookies;
    for (const Sink& s : sinks_) cookies.push_back(s.cookie);
    for (DWORD cookie : cookies) {
        IDispatch* sink = nullptr;
        for (const Sink& s : sinks_)
            if (s.cookie == cookie) sink = s.sink;
        if (sink == nullptr) continue;  // unadvised by an earlier handler
        // Keeps the sink alive when its handler unadvises itself.
        sink->AddRef();
        sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, params, nullptr, nullptr, nullptr);
        sink->Release();
    }
}

void CConnectionPoint::UnadviseAll() {
    // Emptied first, so a release that calls back finds no stale entries.
    std::vector<Sink> sinks;
    sinks.swap(sinks_);
    for (const Sink& s : sinks) s.sink->Release();
}
