// The kiosk window: card reader capture, guest lookup and display, start-up settings.
#pragma once

#include <string>

// The card text of a burst that ended with Enter (UTF-8 in and out): the burst without leading
// and trailing characters of code 32 or less, then without one start sentinel (";", "Ж" or
// "ж") at its front and one end sentinel ("?" or ",") at its back. Never fails.
std::string ExtractCardData(const std::string& Data);
