// gratingconsole on a real terminal: a tmux pane on a private tmux server.  Keys act without
// Enter and are not echoed by the terminal (the program's own echo shows them once); numbers
// are typed with echo; an arrow key is one key; the terminal's mode is the same afterwards, also when Ctrl-C ends the
// program while it waits for a key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_folder.h"

namespace {

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string Shell(const std::string& command, int* status = nullptr) {
    return test_support::CommandOutput(command, status);
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 8000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class Terminal {
public:
    Terminal() : dir_(folder_.Path()) {
        tmux_ = "tmux -L " + Quote("gc" + std::to_string(getpid())) + " -f /dev/null ";
    }
    ~Terminal() { Shell(tmux_ + "kill-server 2>/dev/null"); }

    bool Start(const std::string& script) {
        if (!test_support::WriteFile(dir_ + "/script.sh", script)) return false;
        int status = 0;
        Shell(
            tmux_ + "new-session -d -x 160 -y 50 -s gc " + Quote("cd " + Quote(dir_) + " && bash script.sh; sleep 30"),
            &status);
        tty_ = Shell(tmux_ + "display-message -p -t gc '#{pane_tty}'");
        while (!tty_.empty() && (tty_.back() == '\n' || tty_.back() == '\r')) tty_.pop_back();
        return status == 0 && !tty_.empty();
    }

    std::string Screen() { return Shell(tmux_ + "capture-pane -p -S -2000 -t gc"); }
    void Keys(const std::string& keys) { Shell(tmux_ + "send-keys -t gc -l " + Quote(keys)); }
    void Key(const std::string& name) { Shell(tmux_ + "send-keys -t gc " + name); }
    // The terminal's local modes as stty shows them ("icanon" or "-icanon", ...).
    std::string Modes() { return Shell("stty -F " + Quote(tty_) + " -a 2>/dev/null"); }
    bool Raw() {
        const std::string modes = Modes();
        return modes.find("-icanon") != std::string::npos && modes.find("-echo ") != std::string::npos;
    }
    bool Cooked() {
        const std::string modes = " " + Modes();
        return modes.find(" icanon") != std::string::npos && modes.find(" echo ") != std::string::npos;
    }
    std::string File(const char* name) { return test_support::ReadFile(dir_ + "/" + name); }
    bool Exists(const char* name) { return test_support::FileExists(dir_ + "/" + name); }

private:
    test_support::TempFolder folder_{"gratingconsole-tty"};
    std::string dir_;
    std::string tmux_;
    std::string tty_;
};

TEST(GratingConsoleTerminal, RawKeysWithoutEchoAndTheModeRestored) {
    int status = 0;
    Shell("command -v tmux >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "tmux is not installed";

    Terminal terminal;
    const std::string program = GRATINGCONSOLE_PATH;
    // Each file appears complete (written, then renamed), so the test never reads half a file.
    ASSERT_TRUE(terminal.Start("stty -g > before\n" + program +
                               "\nstty -g > t && mv t after_exit\n"
                               "trap 'echo interrupted > interrupted' INT\n" +
                               program + "\nstty -g > t && mv t after_interrupt\n"));

    // Waiting for a key at the main menu: raw mode.
    ASSERT_TRUE(WaitFor([&] { return terminal.Screen().find("3 - WAVELENGTH") != std::string::npos; }))
        << terminal.Screen();
    ASSERT_TRUE(WaitFor([&] { return terminal.Raw(); })) << terminal.Modes();

    // An arrow key is one key: the main menu shows once more.
    terminal.Key("Up");
    ASSERT_TRUE(WaitFor([&] { return Count(terminal.Screen(), "3 - WAVELENGTH") == 2; })) << terminal.Screen();
    ASSERT_TRUE(WaitFor([&] { return terminal.Raw(); }));

    // "2" without Enter opens the gratings menu; the key shows once, from the program.
    terminal.Keys("2");
    ASSERT_TRUE(WaitFor([&] { return terminal.Screen().find("5 - SET DETECTOR OFFSET") != std::string::npos; }))
        << terminal.Screen();
    const std::string menu = terminal.Screen();
    EXPECT_NE(menu.find("RETURN - EXIT\n\n                2\n\n-----"), std::string::npos) << menu;
    EXPECT_EQ(Count(menu, "22"), Count(menu, "22000"));  // "2" never doubled by an echo

    // A number is typed in the terminal's own mode, with its echo.
    terminal.Keys("5");
    ASSERT_TRUE(WaitFor([&] { return terminal.Screen().find("offset in steps:") != std::string::npos; }));
    ASSERT_TRUE(WaitFor([&] { return terminal.Cooked(); })) << terminal.Modes();
    terminal.Keys("123");
    ASSERT_TRUE(WaitFor([&] { return terminal.Screen().find("offset in steps: 123") != std::string::npos; }))
        << terminal.Screen();
    terminal.Key("Enter");
    ASSERT_TRUE(WaitFor([&] { return terminal.Screen().find("Detector offset: 123") != std::string::npos; }))
        << terminal.Screen();

    // Enter leaves; the mode is as before the program.
    ASSERT_TRUE(WaitFor([&] { return terminal.Raw(); }));
    terminal.Key("Enter");
    ASSERT_TRUE(WaitFor([&] { return terminal.Exists("after_exit"); }, 10000)) << terminal.Screen();
    EXPECT_EQ(terminal.File("after_exit"), terminal.File("before"));

    // The second run ends by Ctrl-C while it waits for a key.
    ASSERT_TRUE(WaitFor([&] { return Count(terminal.Screen(), "3 - WAVELENGTH") >= 3 && terminal.Raw(); }))
        << terminal.Screen();
    terminal.Key("C-c");
    ASSERT_TRUE(WaitFor([&] { return terminal.Exists("after_interrupt"); })) << terminal.Screen();
    EXPECT_TRUE(terminal.Exists("interrupted"));
    EXPECT_EQ(terminal.File("after_interrupt"), terminal.File("before"));
    EXPECT_TRUE(terminal.Cooked()) << terminal.Modes();
}

}  // namespace
