/*
 * Answers for static factory objects that hand creation to a stored function, and keeps one lock
 * count shared by all of them. QueryInterface adds no reference because the factory's counts are
 * fixed.
 */
#include "platform/automation/class_factory.h"

#include <atomic>

namespace {
std::atomic<LONG> locks{0};
}

HRESULT CObjectFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT CObjectFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return create_(iid, object);
}

HRESULT CObjectFactory::LockServer(BOOL lock) {
    if (lock) {
        ++locks;
    } else if (locks.load() > 0) {
        --locks;
    }
    return S_OK;
}

LONG ClassFactoryLockCount() { return locks.load(); }
