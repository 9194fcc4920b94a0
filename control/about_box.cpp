// The about box: the module's dialog 1, shown modally.
#include "control/pop_client_ctrl.h"

#include "platform/control_framework/dialog.h"

void CPopClientCtrl::AboutBox() {
    CDialog about(1);
    about.DoModal();  // closed with OK; the result means nothing here
}
