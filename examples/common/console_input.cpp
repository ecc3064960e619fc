// Console input: the key read differs per platform (POSIX terminal raw mode, or the Windows
// console's unechoed key read); number reads and the non-terminal key read are portable.
#include "console_input.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <conio.h>
#include <io.h>
#else
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#endif

namespace console {
namespace {

bool g_ended = false;

int SignedKey(int byte) { return byte >= 128 ? byte - 256 : byte; }

// One byte of standard input through stdio, so that keys and numbers share one buffer.
int ReadByte() {
    for (;;) {
        const int c = std::getchar();
        if (c != EOF) return SignedKey(c);
        if (std::ferror(stdin) && errno == EINTR) {
            std::clearerr(stdin);
            continue;
        }
        g_ended = true;
        return '\n';
    }
}

#if defined(_WIN32)

int ReadTerminalKey(bool& is_terminal) {
    is_terminal = _isatty(_fileno(stdin)) != 0;
    if (!is_terminal) return 0;
    const int c = _getch();
    // Function and arrow keys arrive as a prefix and a second code: one key, one answer.
    if (c == 0 || c == 0xE0) (void)_getch();
    return SignedKey(c & 0xFF);
}

#else

// The terminal's mode before the raw read, restored on every way out of the read.
termios g_saved_mode;
termios g_raw_mode;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr int kSignalCount = static_cast<int>(sizeof kSignals / sizeof kSignals[0]);
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

int SignalSlot(int signal_number) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal_number) return i;
    }
    return -1;
}

void OnSignal(int signal_number);

void InstallHandler(int slot) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(kSignals[slot], &action, nullptr);
}

// Async-signal-safe: tcsetattr, sigaction, sigprocmask and raise only.
void OnSignal(int signal_number) {
    const int saved_errno = errno;
    const int slot = SignalSlot(signal_number);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved_mode);
    if (signal_number == SIGTSTP) {
        // Stop with the terminal as the shell expects it; raw again when continued.
        signal(SIGTSTP, SIG_DFL);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        raise(SIGTSTP);
        InstallHandler(slot);
        tcsetattr(STDIN_FILENO, TCSADRAIN, &g_raw_mode);
    } else if (slot >= 0) {
        // The signal's own action (normally the end of the program) once this handler returns.
        sigaction(signal_number, &g_previous[slot], nullptr);
        raise(signal_number);
    }
    errno = saved_errno;
}

// One byte straight from the terminal; -1 when it has hung up.  Number reads go through
// stdio in line mode and always consume their whole line, so stdio holds nothing a direct
// read could overtake.
int TerminalByte() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool ByteWaiting(int timeout_ms) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, timeout_ms) == 1 && (input.revents & POLLIN) != 0;
}

// Function and arrow keys send an escape sequence (ESC [ ... final, or ESC O x); its bytes
// arrive together and make one key, answered as ESC.
void SkipEscapeSequence() {
    if (!ByteWaiting(10)) return;
    const int introducer = TerminalByte();
    if (introducer == 'O') {
        if (ByteWaiting(10)) TerminalByte();
    } else if (introducer == '[') {
        while (ByteWaiting(10)) {
            const int b = TerminalByte();
            if (b < 0 || (b >= 0x40 && b <= 0x7E)) break;
        }
    }
}

int ReadTerminalKey(bool& is_terminal) {
    is_terminal = tcgetattr(STDIN_FILENO, &g_saved_mode) == 0;
    if (!is_terminal) return 0;
    g_raw_mode = g_saved_mode;
    g_raw_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    g_raw_mode.c_cc[VMIN] = 1;
    g_raw_mode.c_cc[VTIME] = 0;

    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction previous {};
        g_installed[i] = sigaction(kSignals[i], nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN;
        if (!g_installed[i]) continue;
        g_previous[i] = previous;
        InstallHandler(i);
    }
    tcsetattr(STDIN_FILENO, TCSADRAIN, &g_raw_mode);
    const int key = TerminalByte();
    if (key == 0x1B) SkipEscapeSequence();
    tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved_mode);
    for (int i = 0; i < kSignalCount; ++i) {
        if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    if (key < 0) {
        g_ended = true;
        return '\n';
    }
    return SignedKey(key);
}

#endif

// The next line that is not blank, without its line end; false at the end of input.
bool ReadNumberLine(std::string& line) {
    int c = 0;
    do {
        c = std::getchar();
    } while (c != EOF && std::isspace(c));
    line.clear();
    while (c != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
        c = std::getchar();
    }
    if (c == EOF) g_ended = true;
    return !line.empty();
}

// The number at the start of the next line that is not blank: `parse` (a strto* call)
// reads it, `fits` says whether the target type holds it.  The whole line is consumed
// either way.
template <typename Number, typename Parse, typename Fits>
bool ReadNumber(Number& value, Parse parse, Fits fits) {
    std::fflush(stdout);
    std::string line;
    if (!ReadNumberLine(line)) return false;
    errno = 0;
    char* end = nullptr;
    const auto number = parse(line.c_str(), &end);
    if (end == line.c_str() || errno == ERANGE || !fits(number)) return false;
    value = static_cast<Number>(number);
    return true;
}

}  // namespace

int ReadKey() {
    std::fflush(stdout);
    if (g_ended) return '\n';
    bool is_terminal = false;
    const int key = ReadTerminalKey(is_terminal);
    return is_terminal ? key : ReadByte();
}

bool IsEnter(int key) { return key == '\r' || key == '\n'; }

bool InputEnded() { return g_ended; }

bool ReadInt(int& value) {
    return ReadNumber(
        value, [](const char* text, char** end) { return std::strtol(text, end, 10); },
        [](long number) { return number >= INT_MIN && number <= INT_MAX; });
}

bool ReadFloat(float& value) {
    return ReadNumber(
        value, [](const char* text, char** end) { return std::strtof(text, end); },
        [](float number) { return std::isfinite(number); });
}

}  // namespace console
