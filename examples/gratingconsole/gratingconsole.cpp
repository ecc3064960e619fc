// gratingconsole: drives a Quillon grating spectrograph through the QuillonCIF SDK from a
// console menu.  Single-threaded; the only state is the chosen device index.
//
// Menus answer with one key: Enter leaves the program, "0" goes back one menu, a digit from
// 1 to the menu's highest option picks that option, any other key shows the screen again.
//
// Numbers typed at a prompt that are not numbers (or the end of input) do not stop the
// program: the line is discarded and a value that every device refuses is passed on
// (kUnreadableInt for offsets, kUnreadableFloat for wavelengths), so the call's report line
// and its "Invalid ..." message tell the user, and nothing moves.
#include "QuillonCIF.h"
#include "console_input.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// SDK result codes the console tells apart. Other failures are still shown, because Report asks
// the SDK for the text of whatever code it is given.
constexpr int kSuccess = 20202;
constexpr int kInvalidValue = 20267;
constexpr int kInvalidOffset = 20268;

// Menu answers besides 1 .. N.
constexpr int kExit = 20202;
// kStay and kPrevious lie far above any option number, so a switch over a menu's options passes
// them through its default branch. kExit has the same number as kSuccess, so menu answers and SDK
// results must stay in separate variables.
constexpr int kStay = 25000;
constexpr int kPrevious = 25001;

constexpr int kUnreadableInt = INT_MIN;
constexpr float kUnreadableFloat = -1.0f;

// QuillonGetSerialNumber and QuillonGetGratingInfo are given no buffer length, so this size has to
// cover the longest text they write.
constexpr int kTextSize = 64;
// Labels are filled up with dashes to this width so that the results line up: "GetTurret" has 9
// letters and gets 14 dashes, while a label of 23 or more gets none.
constexpr size_t kLabelWidth = 23;

// Prints one result line: the padded label, then the SDK's own description of the code. Callers
// often put the SDK call in the argument list, so it has finished, and its outputs are set, before
// anything is printed here.
void Report(const char* label, int code) {
    const size_t length = std::strlen(label);
    const std::string dashes(length < kLabelWidth ? kLabelWidth - length : 0, '-');
    char line[128];
    std::snprintf(line, sizeof line, "%s %s> ", label, dashes.c_str());
    char text[kTextSize] = "";
    QuillonGetFunctionReturnDescription(code, text, kTextSize);
    // Ends the text even if the description filled the whole buffer, since printf reads up to the
    // terminator.
    text[kTextSize - 1] = '\0';
    std::printf("\n%s%s", line, text);
}

void EchoKey(int key) {
    std::printf("%c\n\n-------------------------------------------------------------------\n", key);
}

// Shows the menu, reads one key and turns it into kExit, kPrevious, an option from 1 to highest,
// or kStay. With highest 0 no digit is an option, so only Enter and "0" leave the screen.
int MenuPrompt(int highest, const char* text) {
    // The wording of the text decides its place: a line about any other key goes below RETURN,
    // numbered options go above it. Changing that phrase in a caller's text moves the line.
    const bool any_other_key = std::strstr(text, "ANY OTHER KEY") != nullptr;
    std::printf("\n\n\n\n\t\t0 - PREVIOUS MENU");
    if (!any_other_key) std::printf("%s", text);
    std::printf("\n\t   RETURN - EXIT");
    if (any_other_key) std::printf("%s", text);
    std::printf("\n\n\t\t");
    const int key = console::ReadKey();
    EchoKey(key);
    std::printf("\n\n");
    if (console::IsEnter(key)) return kExit;
    if (key == '0') return kPrevious;
    // With highest 5, key '3' gives 3 and is accepted; '7' gives 7 and 'a' gives 49, and both end
    // as kStay.
    const int option = key - '0';
    if (option >= 1 && option <= highest) return option;
    return kStay;
}

// A screen's answer as its caller sees it: "back" from a screen shows the caller again.
int Leave(int answer) { return answer == kPrevious ? kStay : answer; }

// The fallback replaces the whole value when the read fails, so nothing half-read reaches a
// device.
int ReadIntOr(int fallback) {
    int value = 0;
    return console::ReadInt(value) ? value : fallback;
}

float ReadFloatOr(float fallback) {
    float value = 0.0f;
    return console::ReadFloat(value) ? value : fallback;
}

// Serves every yes/no flag of the SDK, including the zero-order one; only exactly 1 reads as "IS".
const char* PresentText(int flag) { return flag == 1 ? "IS" : "is NOT"; }

// Reads the serial number and optical parameters again on every pass, so a key that keeps the
// screen also refreshes it. The outputs are cleared first, so a call that fails without writing
// shows an empty text or zeros beside its report line.
int DescriptionScreen(int device) {
    for (;;) {
        char serial[kTextSize] = "";
        Report("GetSerialNumber", QuillonGetSerialNumber(device, serial));
        serial[kTextSize - 1] = '\0';
        std::printf("\n\t Serial Number: %s", serial);

        float focal_length = 0.0f;
        float angular_deviation = 0.0f;
        float focal_tilt = 0.0f;
        Report("EepromGetOpticalParams",
               QuillonEepromGetOpticalParams(device, &focal_length, &angular_deviation, &focal_tilt));
        std::printf("\n\tFocal Length: %f", static_cast<double>(focal_length));
        std::printf("\n\tAngular Deviation: %f", static_cast<double>(angular_deviation));
        std::printf("\n\tFocal Tilt: %f", static_cast<double>(focal_tilt));

        const int answer = MenuPrompt(0, "");
        if (answer != kStay) return Leave(answer);
    }
}

void GratingInformation(int device) {
    int turret = 0;
    Report("GetTurret", QuillonGetTurret(device, &turret));
    std::printf("\n\t\tTurret: %d", turret);

    int gratings = 0;
    Report("GetNumberGratings", QuillonGetNumberGratings(device, &gratings));
    std::printf("\n\t\tNumber of gratings: %d", gratings);

    int grating = 0;
    // The number read here also selects which grating QuillonGetGratingInfo describes below, so
    // this call has to come first.
    Report("GetGrating", QuillonGetGrating(device, &grating));
    std::printf("\n\t\tGrating no: %d", grating);

    float lines_per_mm = 0.0f;
    char blaze[kTextSize] = "";
    int home = 0;
    int offset = 0;
    Report("GetGratingInfo", QuillonGetGratingInfo(device, grating, &lines_per_mm, blaze, &home, &offset));
    blaze[kTextSize - 1] = '\0';
    std::printf("\n\t\tGrating no: %d", grating);
    std::printf("\n\t\tlines/mm \t%f", static_cast<double>(lines_per_mm));
    std::printf("\n\t\tblaze    \t%s", blaze);
    std::printf("\n\t\thome     \t%d", home);
    std::printf("\n\t\toffset   \t%d", offset);

    int detector_offset = 0;
    Report("GetDetectorOffset", QuillonGetDetectorOffset(device, &detector_offset));
    std::printf("\n\tDetector offset: %d", detector_offset);
}

// The turret and grating screens: show the setting, take one key as the new setting
// (whatever the key), show the gratings and offer to change again.
struct SettingScreen {
    int (*get)(int, int*);
    int (*set)(int, int);
    // A plain function pointer, so the lambdas given for it cannot capture anything; the setting
    // arrives as the argument.
    void (*show_current)(int setting);
    const char* question;
    const char* label;
    const char* invalid;
    const char* menu_text;
};

// Shared loop of the turret and grating screens. Each pass reads the current setting, applies one
// key as the new one and shows the resulting grating data, so staying on the screen means being
// asked for a setting again.
int RunSettingScreen(int device, const SettingScreen& screen) {
    for (;;) {
        int current = 0;
        screen.get(device, &current);
        screen.show_current(current);
        std::printf("%s", screen.question);

        const int key = console::ReadKey();
        EchoKey(key);
        // No range check is made here: '2' becomes 2, while 'A' becomes 17 and is passed on as
        // well. The SDK's result decides whether the invalid-setting message appears.
        const int result = screen.set(device, key - '0');
        Report(screen.label, result);
        if (result == kInvalidValue) std::printf("%s", screen.invalid);

        GratingInformation(device);
        const int answer = MenuPrompt(0, screen.menu_text);
        if (answer != kStay) return Leave(answer);
    }
}

int TurretScreen(int device) {
    // Built once and never changed; it holds only function pointers and string literals, so the
    // device must be passed separately.
    static const SettingScreen screen{QuillonGetTurret,
                                      QuillonSetTurret,
                                      [](int turret) { std::printf("\n\nCurrent turret setting: %d", turret); },
                                      "\nPlease input the desired turret setting (1-3): ",
                                      "SetTurret",
                                      "\t Invalid turret",
                                      "\n    ANY OTHER KEY - CHANGE TURRET SETTING"};
    return RunSettingScreen(device, screen);
}

int GratingScreen(int device) {
    static const SettingScreen screen{QuillonGetGrating,
                                      QuillonSetGrating,
                                      [](int grating) { std::printf("\n\nCurrent grating: %d", grating); },
                                      "\nPlease input the desired grating (1-3): ",
                                      "SetGrating",
                                      "\t Invalid Grating",
                                      "\n    ANY OTHER KEY - SET GRATING"};
    return RunSettingScreen(device, screen);
}

// Reads the wavelength, resets the drive and reads the wavelength again, each step only if the one
// before succeeded. One result variable carries through all three calls, so a failure in any of
// them ends in the same message. The answer is kStay either way, which shows the gratings menu
// again.
int WavelengthReset(int device) {
    float wavelength = 0.0f;
    int result = QuillonGetWavelength(device, &wavelength);
    if (result == kSuccess) {
        std::printf("\n\nCurrent wavelength %f", static_cast<double>(wavelength));
        result = QuillonWavelengthReset(device);
        if (result == kSuccess) {
            Report("WavelengthReset", result);
            result = QuillonGetWavelength(device, &wavelength);
            if (result == kSuccess) {
                std::printf("\t Wavelength now %f", static_cast<double>(wavelength));
            }
        }
    }
    if (result != kSuccess) std::printf("\t Couldn't reset the wavelenght !");
    return kStay;
}

int GratingOffset(int device) {
    std::printf("\n\nPlease input the desired grating offset in steps: ");
    // The number is read before the device is asked for its grating, so the typed line is used up
    // even when that call fails and cannot be taken for a menu key.
    const int offset = ReadIntOr(kUnreadableInt);
    int grating = 0;
    if (QuillonGetGrating(device, &grating) != kSuccess) {
        std::printf("\t Couldn't set the grating offset !");
        return kStay;
    }
    const int result = QuillonSetGratingOffset(device, grating, offset);
    Report("SetGratingOffset", result);
    // This call has two arguments that can be refused: kInvalidValue is about the grating number
    // and kInvalidOffset about the steps. In DetectorOffset, which passes no grating,
    // kInvalidValue is the code for the offset.
    if (result == kInvalidValue) {
        std::printf("\t Invalid grating");
    } else if (result == kInvalidOffset) {
        std::printf("\t Invalid offset");
    }
    return kStay;
}

void DetectorOffset(int device) {
    std::printf("\n\nPlease input the desired grating offset in steps: ");
    const int offset = ReadIntOr(kUnreadableInt);
    const int result = QuillonSetDetectorOffset(device, offset);
    Report("SetDetectorOffset", result);
    if (result == kInvalidValue) std::printf("\t Invalid offset");
}

int GratingsMenu(int device) {
    for (;;) {
        int present = 0;
        Report("GratingIsPresent", QuillonGratingIsPresent(device, &present));
        std::printf("\n\t\tTurret %s present", PresentText(present));
        // This answer does not go through Leave, so "0" reaches DeviceSelection as kPrevious and
        // starts a new device search. WavelengthMenu does the same when it has no drive.
        if (present == 0) return MenuPrompt(0, "");

        GratingInformation(device);
        int answer = MenuPrompt(5,
                                "\n\t\t1 - SET DIFFERENT TURRET SETTING \n\t\t2 - SET GRATING "
                                "\n\t\t3 - RESET WAVELENGTH"
                                " \n\t\t4 - SET CURRENT GRATING OFFSET \n\t\t5 - SET DETECTOR OFFSET");
        // The answer of the chosen screen replaces the option number, so the test after the switch
        // sees only kStay, kPrevious or kExit.
        switch (answer) {
            case 1: answer = TurretScreen(device); break;
            case 2: answer = GratingScreen(device); break;
            case 3: answer = WavelengthReset(device); break;
            case 4: answer = GratingOffset(device); break;
            case 5:
                DetectorOffset(device);
                answer = kStay;
                break;
            default: break;
        }
        // Pressing "0" in TurretScreen comes back as kStay and repeats this loop with fresh
        // readings. Enter there comes back as kExit and is handed up unchanged until main closes
        // the SDK.
        if (answer != kStay) return Leave(answer);
    }
}

void WavelengthInformation(int device) {
    int grating = 1;
    // The limits below are asked for per grating, so without a grating number the rest of the
    // screen is left out.
    if (QuillonGetGrating(device, &grating) != kSuccess) {
        std::printf("Could't communicate with Quillon");
        return;
    }
    float wavelength = 0.0f;
    Report("GetWavelength", QuillonGetWavelength(device, &wavelength));
    std::printf("\n\tGrating %d wavelength (nm): %f", grating, static_cast<double>(wavelength));

    float minimum = 0.0f;
    float maximum = 0.0f;
    Report("GetWavelengthLimits", QuillonGetWavelengthLimits(device, grating, &minimum, &maximum));
    std::printf("\n\tGrating %d min wavelength (nm): %f", grating, static_cast<double>(minimum));
    std::printf("\n\t  max wavelength (nm): %f", static_cast<double>(maximum));

    int at_zero_order = 0;
    Report("AtZeroOrder", QuillonAtZeroOrder(device, &at_zero_order));
    std::printf("\n\tGrating %s at zero order", PresentText(at_zero_order));
}

int WavelengthMenu(int device) {
    for (;;) {
        int present = 0;
        Report("WavelengthIsPresent", QuillonWavelengthIsPresent(device, &present));
        std::printf("\n\tWavelength drive %s present", PresentText(present));
        if (present == 0) return MenuPrompt(0, "");

        WavelengthInformation(device);
        int answer = MenuPrompt(2, "\n\t\t1 - SET WAVELENGTH \n\t\t2 - GO TO ZERO ORDER");
        if (answer == 1) {
            std::printf("\n\nPlease input the desired wavelength in nm: ");
            const float wavelength = ReadFloatOr(kUnreadableFloat);
            const int result = QuillonSetWavelength(device, wavelength);
            Report("SetWavelength", result);
            if (result == kInvalidValue) std::printf("\t Invalid wavelength");
            // Both actions end in kStay, so the next pass reads the wavelength, its limits and the
            // zero-order flag again and shows the effect of the move.
            answer = kStay;
        } else if (answer == 2) {
            Report("GotoZeroOrder", QuillonGotoZeroOrder(device));
            answer = kStay;
        }
        if (answer != kStay) return Leave(answer);
    }
}

void PressAnyKeyToExit(const char* message) {
    std::printf("\n\n%s", message);
    std::printf("\nPress any key to EXIT this console window");
    console::ReadKey();
}

// Asks for one of several devices until a valid key; false when the input ended first.
bool ChooseDevice(int count, int& device) {
    for (;;) {
        std::printf("\n\n\n\t%d Quillons found\n\n", count);
        for (int i = 1; i <= count; ++i) std::printf("\tPress %d to select Quillon no %d\n", i, i);
        const int key = console::ReadKey();
        EchoKey(key);
        // Devices are shown from 1 but indexed from 0: with two devices '2' gives index 1, while
        // '3' gives 2 and '0' gives -1, and both are refused.
        const int choice = key - '1';
        if (choice >= 0 && choice <= count - 1) {
            std::printf("\n\nQuillon no %d selected", choice + 1);
            device = choice;
            return true;
        }
        std::printf("\n\nThis option is not valid. Please choose a valid option.\n\n");
        // Checked only after a refused key, so a last valid key still counts. Without this test
        // the loop would go on asking once the input had ended.
        if (console::InputEnded()) return false;
    }
}

// The outer loop searches for devices and the inner one runs the main menu for the chosen device.
// "0" in the main menu searches again, so a changed device count is noticed; Enter returns to
// main.
void DeviceSelection() {
    for (;;) {
        int count = 0;
        const int result = QuillonGetNumberDevices(&count);
        Report("GetNumberDevices", result);
        if (result != kSuccess) {
            PressAnyKeyToExit("\nCannot find number of devices. Please re-initialize system.");
            return;
        }
        if (count == 0) {
            PressAnyKeyToExit("\nCannot find any device ?");
            return;
        }
        // A single device is used without asking and keeps index 0.
        int device = 0;
        if (count == 1) {
            std::printf("\n\t1 Quillon found");
        } else if (!ChooseDevice(count, device)) {
            return;
        }

        int answer = kStay;
        do {
            answer = MenuPrompt(3, "\n\t\t1 - QUILLON DESCRIPTION \n\t\t2 - GRATINGS \n\t\t3 - WAVELENGTH");
            switch (answer) {
                case 1: answer = DescriptionScreen(device); break;
                case 2: answer = GratingsMenu(device); break;
                case 3: answer = WavelengthMenu(device); break;
                default: break;
            }
        } while (answer == kStay);
        if (answer != kPrevious) return;
    }
}

}  // namespace

int main() {
    std::printf("Velko Technology\nQuillon SDK\n");
    const int result = QuillonInitialize("");
    Report("Initialize", result);
    if (result == kSuccess) {
        DeviceSelection();
        // Reached on each way out of DeviceSelection, including its error returns, so a successful
        // initialise is paired with a close.
        Report("Close", QuillonClose());
        std::printf("\n\n");
        // The text has no final flush of its own, so it is pushed out before the two-second pause
        // rather than after it.
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        return 0;
    }
    PressAnyKeyToExit(
        "\n\nCannot initialize Quillon. Please ensure that it is connected and powered, and that the Quillon drivers "
        "are correctly installed");
    // The exit code is 0 here too, so a calling script cannot tell a failed initialise from a
    // normal run.
    return 0;
}
