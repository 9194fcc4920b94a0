// Class factories: one static object per class that makes instances.
#pragma once

#include "platform/automation/automation.h"

class CObjectFactory : public IClassFactory {
public:
    // create makes a new object and asks it for iid (releasing its own
    // reference), as CreateInstance answers.
    using CreateProc = HRESULT (*)(REFIID iid, void** object);
    CObjectFactory(const CLSID& clsid, CreateProc create) : clsid_(clsid), create_(create) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return 2; }  // the factory is static
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

    const CLSID& ClassId() const { return clsid_; }

private:
    CLSID clsid_;
    CreateProc create_;
};

// Locks taken through LockServer, over every factory of the process.
LONG ClassFactoryLockCount();
