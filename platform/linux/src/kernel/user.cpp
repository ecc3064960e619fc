// MessageBoxA without a desktop: the box becomes one line on standard error.
#include <cstdio>
#include <mutex>
#include <string>

#include "zwin/kernel.h"
#include "zwin/testing.h"

namespace {

// Guards the observer and its context as a pair, so a call never mixes one observer with another's
// context.
std::mutex g_observerLock;
zwin::testing::MessageBoxObserver g_observer = nullptr;
void* g_observerContext = nullptr;

// One line: line breaks inside become a blank, trailing ones go.
std::string OneLine(const char* text) {
    std::string out;
    bool pendingBreak = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') {
            pendingBreak = true;
            continue;
        }
        // A run of breaks becomes one blank, written only when more text follows: "a\r\n\nb" gives
        // "a b". Leading breaks vanish because out is still empty, and trailing ones are never
        // written.
        if (pendingBreak && !out.empty()) out.push_back(' ');
        pendingBreak = false;
        out.push_back(*p);
    }
    return out;
}

int FirstButton(UINT type) {
    // The low four bits hold the button set; icon and other style bits must not affect the choice.
    switch (type & 0xF) {
        case MB_ABORTRETRYIGNORE: return IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO: return IDYES;
        case MB_RETRYCANCEL: return IDRETRY;
        default: return IDOK;
    }
}

}  // namespace

int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    const std::string caption = OneLine(lpCaption != nullptr ? lpCaption : "Error");
    const std::string text = OneLine(lpText != nullptr ? lpText : "");
    const std::string line = caption + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Held during the callback, so SetMessageBoxObserver returns only after a running call has
    // ended. The observer must not call either function itself, since the mutex is not recursive.
    std::lock_guard<std::mutex> guard(g_observerLock);
    if (g_observer != nullptr) g_observer(g_observerContext, caption.c_str(), text.c_str(), uType);
    return FirstButton(uType);
}

namespace zwin::testing {

void SetMessageBoxObserver(MessageBoxObserver observer, void* context) {
    std::lock_guard<std::mutex> guard(g_observerLock);
    g_observer = observer;
    g_observerContext = context;
}

}  // namespace zwin::testing
