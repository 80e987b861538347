// Message boxes. Where no window can be shown (no display, or a thread other than the main
// thread) the text goes to standard error as "caption: text".
#pragma once

#include <string>

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// A modal box with one OK button and the icon of its type; returns when it is closed.
void ShowMessageBox(const std::string& caption, const std::string& text, TMsgDlgType type);
// The error box: error icon, OK.
void ShowErrorBox(const std::string& caption, const std::string& text);
// An information box whose caption is the application's title.
void ShowMessage(const std::string& text);
