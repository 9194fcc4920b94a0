// The module's dialogs: the property page (dialog 100) and the about box
// (dialog 1), and the about box's icon (icon 1).
#include "module/resources.h"

#include "platform/control_framework/dialog.h"

#include <iterator>

namespace {

// Shared by the page's edit fields. ES_AUTOHSCROLL lets a host name longer than the 101-unit box
// scroll as it is typed, and without WS_TABSTOP the Tab key would pass the field by.
constexpr DWORD kEditStyle = WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP;

// Positions and sizes in dialog units, in tab order.
constexpr DialogItemTemplate kPageItems[] = {
    {IDC_STATIC, DialogItemKind::Label, "&Hostname:", 0, 7, 10, 35, 8, 0},
    {201, DialogItemKind::Edit, "", 0, 53, 8, 101, 14, kEditStyle},
    {IDC_STATIC, DialogItemKind::Label, "&Username:", 0, 7, 28, 35, 8, 0},
    {203, DialogItemKind::Edit, "", 0, 53, 25, 101, 14, kEditStyle},
    {IDC_STATIC, DialogItemKind::Label, "P&ort:", 0, 163, 10, 16, 8, 0},
    {202, DialogItemKind::Edit, "", 0, 193, 8, 40, 14, kEditStyle},
    {IDC_STATIC, DialogItemKind::Label, "&Timeout:", 0, 163, 28, 28, 8, 0},
    {205, DialogItemKind::Edit, "", 0, 193, 25, 40, 14, kEditStyle},
    {207, DialogItemKind::CheckBox, "&Blocking", 0, 193, 45, 43, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
};

// The icon item has no text and gives icon number 1 in the field after it, which must agree with
// kIcons below; the other items put 0 there. The notice label starts at 40 and is 220 wide, so it
// ends exactly at the box's width of 260: a longer notice needs a wider box.
constexpr DialogItemTemplate kAboutItems[] = {
    {IDC_STATIC, DialogItemKind::Icon, nullptr, 1, 10, 10, 18, 20, 0},
    {IDC_STATIC, DialogItemKind::Label, "Post Office Protocol Control", 0, 40, 11, 170, 8, 0},
    {IDC_STATIC, DialogItemKind::Label, "Version 3.6 Build 3640", 0, 40, 22, 160, 8, 0},
    {IDC_STATIC, DialogItemKind::Label, kPopNoticeLine, 0, 40, 34, 220, 8, 0},
    {IDOK, DialogItemKind::PushButton, "OK", 0, 221, 7, 32, 14, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP},
};

// Number 100 is the one CPopClientPropPage hands to its base class, and the ids in kPageItems must
// equal the IDC_ values of that class, by which DoDataExchange finds its controls. The page is a
// WS_CHILD without a caption because it sits inside a host's property frame.
constexpr DialogTemplate kDialogs[] = {
    {100, nullptr, WS_CHILD, 0, 0, 250, 110, "MS Sans Serif", 8, kPageItems, std::size(kPageItems)},
    {1, "About Wirelark", DS_MODALFRAME | WS_CAPTION | WS_SYSMENU, 34, 22, 260, 55, "MS Sans Serif", 8, kAboutItems,
     std::size(kAboutItems)},
};

// The about box's icon: the envelope at 32 × 32 (each pixel of the 16 × 16
// image doubled) and at 16 × 16.
constexpr const char* kIconRows32[32] = {
    "77777777777777777777777777777777",
    "77777777777777777777777777777777",
    "77777777777777777777777777777777",
    "77777777777777777777777777777777",
    "77000000000000000000000000000077",
    "77000000000000000000000000000077",
    "7700FF00FFFFFFFFFFFFFFFF00FF0077",
    "7700FF00FFFFFFFFFFFFFFFF00FF0077",
    "7700FFFF00FFFFFFFFFFFF00FFFF0077",
    "7700FFFF00FFFFFFFFFFFF00FFFF0077",
    "7700FFFFFF00FFFFFFFF00FFFFFF0077",
    "7700FFFFFF00FFFFFFFF00FFFFFF0077",
    "7700FFFFFFFF00FFFF00FFFFFFFF0077",
    "7700FFFFFFFF00FFFF00FFFFFFFF0077",
    "7700FFFFFFFFFF0000FFFFFFFFFF0077",
    "7700FFFFFFFFFF0000FFFFFFFFFF0077",
    "7700FFFFFFFF00FFFF00FFFFFFFF0077",
    "7700FFFFFFFF00FFFF00FFFFFFFF0077",
    "7700FFFFFF00FFFFFFFF00FFFFFF0077",
    "7700FFFFFF00FFFFFFFF00FFFFFF0077",
    "7700FFFF00FFFFFFFFFFFF00FFFF0077",
    "7700FFFF00FFFFFFFFFFFF00FFFF0077",
    "7700FF00FFFFFFFFFFFFFFFF00FF0077",
    "7700FF00FFFFFFFFFFFFFFFF00FF0077",
    "77000000000000000000000000000077",
    "77000000000000000000000000000077",
    "77777777774444444477777777777777",
    "77777777774444444477777777777777",
    "77777777777777777777777777777777",
    "77777777777777777777777777777777",
    "77777777777777777777777777777777",
    "77777777777777777777777777777777",
};

// Width and height must match the row tables: 32 strings of 32 characters and 16 of 16, one
// character per pixel. The large image is written out separately, so a change to
// kPopEnvelopeRows16 has to be made in kIconRows32 by hand.
constexpr BitmapResource kIconImages[] = {
    {1, 32, 32, kPopPalette, kIconRows32},
    {1, 16, 16, kPopPalette, kPopEnvelopeRows16},
};
constexpr IconResource kIcons[] = {{1, kIconImages, std::size(kIconImages)}};

}  // namespace

// The tables passed on are constants with static storage, so their addresses hold for as long as
// the module stays loaded.
void PopRegisterDialogs(HMODULE module) {
    RegisterDialogResources(module, kDialogs, std::size(kDialogs));
    RegisterIconResources(module, kIcons, std::size(kIcons));
}
