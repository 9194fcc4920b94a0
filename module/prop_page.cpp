/*
 * Creates the connection property page and ties each of its five settings to both a dialog control
 * and a property of the edited control. One field per setting stands between the two, and
 * DoDataExchange serves both directions.
 */
#include "module/prop_page.h"

#include <new>

namespace {
constexpr UINT kPageDialog = 100;
constexpr UINT kPageCaption = 100;
}  // namespace

CPopClientPropPage::CPopClientPropPage() : COlePropertyPage(kPageDialog, kPageCaption) {}

HRESULT CPopClientPropPage::CreateInstance(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    auto* page = new (std::nothrow) CPopClientPropPage();
    if (page == nullptr) return E_OUTOFMEMORY;
    HRESULT status = page->QueryInterface(iid, object);
    // The creator's own reference goes here. QueryInterface gave the caller one if it succeeded;
    // if it refused iid, this Release destroys the page.
    page->Release();
    return status;
}

// By MFC's convention, DDP_ precedes DDX_ for each control and DDP_PostProcessing comes last.
void CPopClientPropPage::DoDataExchange(CDataExchange* exchange) {
    DDP_Check(exchange, IDC_BLOCKING, Blocking, "Blocking");
    DDX_Check(exchange, IDC_BLOCKING, Blocking);
    DDP_Text(exchange, IDC_HOSTNAME, HostName, "HostName");
    DDX_Text(exchange, IDC_HOSTNAME, HostName);
    DDP_Text(exchange, IDC_TIMEOUT, Timeout, "Timeout");
    DDX_Text(exchange, IDC_TIMEOUT, Timeout);
    DDP_Text(exchange, IDC_REMOTEPORT, RemotePort, "RemotePort");
    DDX_Text(exchange, IDC_REMOTEPORT, RemotePort);
    // The control's property is "Username": names are found without regard to case.
    DDP_Text(exchange, IDC_USERNAME, UserName, "UserName");
    DDX_Text(exchange, IDC_USERNAME, UserName);
    DDP_PostProcessing(exchange);
}
