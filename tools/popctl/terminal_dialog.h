// Shows the control framework's dialogs on a terminal: each dialog is laid
// out from its template in character cells (a dialog unit is a quarter of a
// cell across and an eighth down), edit boxes take typing, check boxes and
// buttons take Space, and the property frame adds OK, Cancel, Apply and the
// about box.
//
// Keys: Tab and Shift-Tab move between the controls, Space toggles a check
// box or presses a button, Backspace and Ctrl-U edit, Enter is OK, Esc is
// Cancel, Ctrl-S applies, Ctrl-A shows the about box.
#pragma once

#include "platform/automation/automation.h"
#include "platform/control_framework/property_page.h"

#include <functional>
#include <string>
#include <termios.h>

class TerminalPresenter : public IDialogPresenter {
public:
    // in and out must be a terminal; the screen is restored on destruction.
    TerminalPresenter(int in, int out);
    ~TerminalPresenter();
    TerminalPresenter(const TerminalPresenter&) = delete;
    TerminalPresenter& operator=(const TerminalPresenter&) = delete;

    void RunModal(CDialog& dialog) override;
    void RunFrame(CPropertyFrame& frame) override;
    // What Ctrl-A shows in the frame (the control's about box).
    std::function<void()> showAbout;
    bool Applied() const { return applied_; }

private:
    enum class Key { None, Char, Tab, BackTab, Enter, Escape, Backspace, ClearLine, Apply, About, Space, End };
    Key ReadKey(char& typed);
    void Draw(CDialog& dialog, const std::string& title, int top, const std::string& buttons,
              const std::string& status);
    void Write(const std::string& text);
    // Handles a key inside a dialog; false when it was not the dialog's.
    bool DialogKey(CDialog& dialog, Key key, char typed);

    int in_;
    int out_;
    termios saved_{};
    bool raw_ = false;
    bool applied_ = false;
};
