// CPopClientPropPage: the page that edits the five connection settings
// that matter most, bound to the control's properties by name.
#pragma once

#include "platform/control_framework/property_page.h"

#include <string>

class CPopClientPropPage : public COlePropertyPage {
public:
    // A new page asked for iid, as its class factory answers.
    static HRESULT CreateInstance(REFIID iid, void** object);

    // The dialog's controls.
    enum : int { IDC_HOSTNAME = 201, IDC_REMOTEPORT = 202, IDC_USERNAME = 203, IDC_TIMEOUT = 205, IDC_BLOCKING = 207 };

protected:
    void DoDataExchange(CDataExchange* exchange) override;

private:
    CPopClientPropPage();

    // Fields in the order of the page's data model, each named for the
    // property it edits.
    BOOL Blocking = FALSE;
    std::string HostName;
    short Timeout = 0;
    short RemotePort = 0;
    std::string UserName;
};
