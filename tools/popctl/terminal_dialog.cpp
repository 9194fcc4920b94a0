/*
 * Runs dialogs on a terminal in a loop: Draw paints the whole screen from the dialog's current
 * state, ReadKey turns input bytes into one Key, and the key is applied to the dialog before the
 * next round. No screen contents are kept between rounds, so a change shows up simply because
 * everything is redrawn. The constructor puts the terminal into raw mode on the alternate screen
 * and the destructor undoes both, so the object must live as long as the dialogs are shown.
 */
#include "tools/popctl/terminal_dialog.h"

#include <algorithm>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kLeft = 2;  // the column of the box's left border

// Rows and columns count from 1, as the terminal's cursor command does: At(3, 5) is ESC [3;5H.
std::string At(int row, int column) { return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H"; }

// A label's text without its "&", the mnemonic letter underlined.
std::string LabelText(const char* text) {
    std::string shown;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        // The letter after a single "&" is the mnemonic: "&User" shows "User" with the U
        // underlined. The escapes take no cells on the screen.
        if (*c == '&' && c[1] != '\0' && c[1] != '&') {
            shown += "\x1b[4m";
            shown += *++c;
            shown += "\x1b[24m";
        } else {
            if (*c == '&') ++c;
            shown += *c;
        }
    }
    return shown;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): a two-byte "é"
// counts as one. Each character is taken to fill one cell.
size_t Cells(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;  // UTF-8 lead bytes
    return count;
}

// The last `width` characters of a text, so the end being typed shows.
std::string Tail(const std::string& text, size_t width) {
    size_t cells = Cells(text);
    if (cells <= width) return text;
    size_t skip = cells - width;
    size_t at = 0;
    while (at < text.size() && skip > 0) {
        // Steps over one whole character, its lead byte and then its continuation bytes, so the
        // cut never splits one. "héllo" with width 3 skips 2 characters, which are 3 bytes, and
        // leaves "llo".
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        --skip;
    }
    return text.substr(at);
}

void DropLastCharacter(std::string& text) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    // The loop above took the continuation bytes; this takes the lead byte, or the single byte of
    // an ASCII character.
    if (!text.empty()) text.pop_back();
}

int DefaultButton(CDialog& dialog) {
    for (CDialog::Item& item : dialog.Items())
        if (item.layout->kind == DialogItemKind::PushButton && (item.layout->style & BS_DEFPUSHBUTTON) != 0)
            return item.layout->id;
    // With no button marked as default in the template, Enter acts as OK.
    return IDOK;
}

}  // namespace

TerminalPresenter::TerminalPresenter(int in, int out) : in_(in), out_(out) {
    if (::tcgetattr(in_, &saved_) == 0) {
        termios raw = saved_;
        // Without ISIG, Ctrl-C arrives as the byte 0x03, which ReadKey treats as Esc; without
        // ICANON, keys arrive one at a time instead of after Enter.
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
        // Without IXON, Ctrl-S reaches the program instead of stopping the output; without ICRNL,
        // Enter arrives as '\r'.
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | BRKINT | INPCK | ISTRIP);
        // A read waits, without a time limit, until at least one byte is there.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_ = ::tcsetattr(in_, TCSAFLUSH, &raw) == 0;
    }
    Write("\x1b[?1049h\x1b[H\x1b[2J");  // the alternate screen, so the shell's screen comes back
}

TerminalPresenter::~TerminalPresenter() {
    // Resets the text style, shows the cursor that Draw may have hidden, then leaves the alternate
    // screen.
    Write("\x1b[0m\x1b[?25h\x1b[?1049l");
    if (raw_) ::tcsetattr(in_, TCSAFLUSH, &saved_);
}

void TerminalPresenter::Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from the first byte not yet
        // written.
        ssize_t n = ::write(out_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

TerminalPresenter::Key TerminalPresenter::ReadKey(char& typed) {
    unsigned char c = 0;
    if (::read(in_, &c, 1) != 1) return Key::End;
    // Set for every key, since DialogKey also appends it for Space, which has a Key of its own.
    typed = static_cast<char>(c);
    switch (c) {
    case '\t': return Key::Tab;
    case '\r':
    case '\n': return Key::Enter;
    case 0x7F:
    case 0x08: return Key::Backspace;
    // A Ctrl key sends its letter's code minus 0x40: Ctrl-U is 0x55 - 0x40 = 0x15, and Ctrl-S is
    // 0x13 in the same way.
    case 0x15: return Key::ClearLine;
    case 0x13: return Key::Apply;
    case 0x01: return Key::About;
    case 0x03: return Key::Escape;
    case ' ': return Key::Space;
    case 0x1B: {
        // Esc alone, or the start of a key's sequence.
        pollfd more{in_, POLLIN, 0};
        // The bytes of a key's sequence follow at once, so 150 ms of silence means that Esc itself
        // was pressed.
        if (::poll(&more, 1, 150) <= 0) return Key::Escape;
        unsigned char next = 0;
        if (::read(in_, &next, 1) != 1) return Key::Escape;
        if (next != '[' && next != 'O') return Key::None;
        unsigned char final = 0;
        // Reads up to the sequence's final byte, 0x40 to 0x7E, so that nothing of an unused key is
        // left over as typed text. Delete sends ESC [ 3 ~: the 3 is passed over, the ~ ends it and
        // the result is None. Shift-Tab is ESC [ Z.
        do {
            if (::read(in_, &final, 1) != 1) return Key::None;
        } while (final < 0x40 || final > 0x7E);
        return final == 'Z' ? Key::BackTab : Key::None;
    }
    // Bytes from 0x80 up count as Char too, so a UTF-8 character arrives as several keys, one byte
    // each.
    default: return c >= 0x20 ? Key::Char : Key::None;
    }
}

void TerminalPresenter::Draw(CDialog& dialog, const std::string& title, int top, const std::string& buttons,
                             const std::string& status) {
    const DialogTemplate* layout = dialog.Template();
    if (layout == nullptr) return;
    // The 4 extra cells hold a space and at least one border dash on each side of the title.
    int width = std::max(layout->cx / 4, static_cast<int>(Cells(title)) + 4);
    int height = layout->cy / 8;
    std::string screen = "\x1b[0m\x1b[H\x1b[2J";
    // The box, its title in the top border.
    std::string border = "+" + std::string(static_cast<size_t>(width), '-') + "+";
    screen += At(top, kLeft) + border + At(top, kLeft + 2) + " " + title + " ";
    for (int row = 1; row <= height; ++row)
        screen += At(top + row, kLeft) + "|" + At(top + row, kLeft + width + 1) + "|";
    screen += At(top + height + 1, kLeft) + border;

    int cursorRow = 0;
    int cursorColumn = 0;
    const size_t focus = dialog.FocusIndex();
    for (size_t i = 0; i < dialog.Items().size(); ++i) {
        const CDialog::Item& item = dialog.Items()[i];
        const DialogItemTemplate& place = *item.layout;
        // Dialog units become cells by whole division: with top 1, y 24 gives row 1 + 1 + 3 = 5,
        // and x 40 gives column 2 + 1 + 10 = 13.
        int row = top + 1 + place.y / 8;
        int column = kLeft + 1 + place.x / 4;
        // At least 3 cells, so that an edit box has room for one character between its brackets.
        int cells = std::max(place.cx / 4, 3);
        bool focused = i == focus && dialog.GetFocusId() != IDC_STATIC;
        screen += At(row, column);
        if (focused) screen += "\x1b[7m";
        switch (place.kind) {
        case DialogItemKind::Label: screen += LabelText(item.text.c_str()); break;
        case DialogItemKind::Icon: screen += "[@]"; break;
        case DialogItemKind::CheckBox: screen += std::string(item.checked ? "[x] " : "[ ] ") + LabelText(place.text); break;
        case DialogItemKind::PushButton: screen += "< " + LabelText(place.text) + " >"; break;
        case DialogItemKind::Edit: {
            size_t room = static_cast<size_t>(cells - 2);
            std::string shown = Tail(item.text, room);
            screen += "[" + shown + std::string(room - Cells(shown), '_') + "]";
            if (focused) {
                cursorRow = row;
                // The cursor sits after the text but never on the closing bracket: with room for
                // 10, 3 characters put it on the fourth cell and 10 keep it on the tenth.
                cursorColumn = column + 1 + static_cast<int>(std::min(Cells(shown), room > 0 ? room - 1 : 0));
            }
            break;
        }
        }
        if (focused) screen += "\x1b[27m";
    }
    int below = top + height + 2;
    if (!buttons.empty()) screen += At(below, kLeft) + buttons;
    if (!status.empty()) screen += At(below + 1, kLeft) + "\x1b[1m" + status + "\x1b[22m";
    // Rows start at 1, so a cursorRow of 0 means that no edit box has the focus and the cursor is
    // hidden.
    if (cursorRow > 0) screen += At(cursorRow, cursorColumn) + "\x1b[?25h";
    else screen += "\x1b[?25l";
    Write(screen);
}

bool TerminalPresenter::DialogKey(CDialog& dialog, Key key, char typed) {
    // Moving the focus comes before looking up the focused control, so it works whatever that
    // control is, even when there is none.
    if (key == Key::Tab || key == Key::BackTab) {
        dialog.NextDlgCtrl(key == Key::BackTab);
        return true;
    }
    CDialog::Item* item = dialog.FindItem(dialog.GetFocusId());
    if (item == nullptr) return false;
    int id = item->layout->id;
    switch (item->layout->kind) {
    case DialogItemKind::Edit: {
        std::string text = item->text;
        if (key == Key::Char || key == Key::Space) text += typed;
        else if (key == Key::Backspace) DropLastCharacter(text);
        else if (key == Key::ClearLine) text.clear();
        else return false;
        // The edit is made on a copy and handed over as the user's input, rather than written into
        // the item directly.
        dialog.UserSetText(id, text);
        return true;
    }
    case DialogItemKind::CheckBox:
    case DialogItemKind::PushButton:
        if (key != Key::Space) return false;
        dialog.UserClick(id);
        return true;
    default: return false;
    }
}

void TerminalPresenter::RunModal(CDialog& dialog) {
    const char* caption = dialog.Template() != nullptr && dialog.Template()->caption ? dialog.Template()->caption : "";
    while (!dialog.IsEnded()) {
        Draw(dialog, caption, 1, "Enter OK", "");
        char typed = 0;
        Key key = ReadKey(typed);
        // Enter presses the default button even when another button has the focus; Space presses
        // the focused one.
        if (key == Key::Enter) dialog.UserClick(DefaultButton(dialog));
        else if (key == Key::Escape || key == Key::End) dialog.EndDialog(IDCANCEL);
        else DialogKey(dialog, key, typed);
    }
}

void TerminalPresenter::RunFrame(CPropertyFrame& frame) {
    if (frame.PageCount() == 0) return;
    std::string title = frame.Caption() + ": " + frame.PageTitle(0);
    std::string buttons = "Enter OK   Esc Cancel   Ctrl-S Apply   Ctrl-A About";
    std::string status;
    while (!frame.IsClosed()) {
        // Only the first page is shown, and it is fetched anew each round before it is drawn.
        CDialog* page = frame.PageDialog(0);
        if (page == nullptr) return;
        Draw(*page, title, 1, buttons, status);
        char typed = 0;
        Key key = ReadKey(typed);
        switch (key) {
        case Key::Enter:
            frame.OK();
            // OK reports through the frame's state: a frame still open means that the changes were
            // not accepted, so the reason is shown and editing goes on.
            if (frame.IsClosed()) applied_ = true;
            else status = "Not applied: " + frame.LastError();
            break;
        case Key::Apply:
            if (frame.Apply()) {
                // Stays true even if the frame is cancelled later, because these changes have
                // already been applied.
                applied_ = true;
                status = "Applied.";
            } else {
                status = "Not applied: " + frame.LastError();
            }
            break;
        case Key::Escape:
        case Key::End: frame.Cancel(); break;
        case Key::About:
            if (showAbout) showAbout();
            break;
        default:
            // The last status stays visible until the page makes use of a key.
            if (DialogKey(*page, key, typed)) status.clear();
            break;
        }
    }
}
