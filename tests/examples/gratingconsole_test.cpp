// gratingconsole driven through scripted standard input, with the grating SDK stand-in
// configured through its environment.  Expected transcripts are built from the program's
// documented texts, screen by screen.
#include "test_support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_support::ProgramResult;
using test_support::ProgramRun;
using test_support::RunPrograms;

namespace {

// Strings at namespace scope are initialised in the order they are defined in the file. The texts
// here must stay above kStart, kCount, kClose and the others that are built from them through
// Report, or those would be built from strings that do not exist yet.
const std::string kOk = "Function call successful";
const std::string kParameter1 = "Parameter 1 invalid";
const std::string kParameter2 = "Parameter 2 invalid";
const std::string kCommunication = "Communication error";
// The parentheses matter: with braces, 67 and '-' would be taken as a list of two characters
// instead of a count and a fill character.
const std::string kDashes(67, '-');

// Expected report line of one SDK call. The label and its dashes fill 23 columns, so the arrow
// heads line up: "Close" has 5 letters and gets 18 dashes, "EepromGetOpticalParams" has 22 and
// gets one. The comparison comes before the subtraction because 23 minus a longer size would wrap
// around to a huge count; such a label gets no dashes.
std::string Report(const std::string& label, const std::string& text) {
    const size_t dashes = label.size() < 23 ? 23 - label.size() : 0;
    return "\n" + label + " " + std::string(dashes, '-') + "> " + text;
}

// What the program prints after reading a key: the key itself, a blank line and the dashed rule.
// For Enter the key is a newline too, so three newlines stand before the rule.
std::string Echo(char key) { return std::string(1, key) + "\n\n" + kDashes + "\n"; }

// Expected menu at the bottom of a screen, together with the echo of the key that answers it.
// Numbered options go between the "0" line and the "RETURN" line, while an "ANY OTHER KEY" option
// goes below "RETURN". An empty text leaves just the two fixed lines, as on the description
// screen.
std::string Prompt(const std::string& text, char key) {
    const bool any_other_key = text.find("ANY OTHER KEY") != std::string::npos;
    return "\n\n\n\n\t\t0 - PREVIOUS MENU" + (any_other_key ? "" : text) + "\n\t   RETURN - EXIT" +
           (any_other_key ? text : "") + "\n\n\t\t" + Echo(key) + "\n\n";
}

// Menu texts begin with a newline and end without one, because Prompt sets them directly after one
// line and starts the next line itself. The blanks before the newlines are part of the transcript
// and must stay.
const std::string kMainMenu = "\n\t\t1 - QUILLON DESCRIPTION \n\t\t2 - GRATINGS \n\t\t3 - WAVELENGTH";
const std::string kGratingsMenu =
    "\n\t\t1 - SET DIFFERENT TURRET SETTING \n\t\t2 - SET GRATING \n\t\t3 - RESET WAVELENGTH"
    " \n\t\t4 - SET CURRENT GRATING OFFSET \n\t\t5 - SET DETECTOR OFFSET";
const std::string kWavelengthMenu = "\n\t\t1 - SET WAVELENGTH \n\t\t2 - GO TO ZERO ORDER";

// Report begins with a newline, so an empty line separates the banner from the first report. Runs
// in which Initialize fails cannot use this string, as it has the success text built in.
const std::string kStart = "Velko Technology\nQuillon SDK\n" + Report("Initialize", kOk);
const std::string kCount = Report("GetNumberDevices", kOk);
const std::string kOneDevice = kCount + "\n\t1 Quillon found";
const std::string kClose = Report("Close", kOk) + "\n\n";

// Selection list shown when there are several devices; with a single one the program prints
// kOneDevice and goes on without a key. Keys count from 1 although the SDK counts devices from 0,
// so key 2 leads to the serial number QN23-10002.
std::string DeviceList(int count) {
    std::string text = "\n\n\n\t" + std::to_string(count) + " Quillons found\n\n";
    for (int i = 1; i <= count; ++i) {
        text += "\tPress " + std::to_string(i) + " to select Quillon no " + std::to_string(i) + "\n";
    }
    return text;
}

const std::string kNotValid = "\n\nThis option is not valid. Please choose a valid option.\n\n";

// Only the serial number differs between devices here; the optical values are expected to be the
// same for each of them, printed with six decimals.
std::string Description(const std::string& serial) {
    return Report("GetSerialNumber", kOk) + "\n\t Serial Number: " + serial + Report("EepromGetOpticalParams", kOk) +
           "\n\tFocal Length: 320.000000" + "\n\tAngular Deviation: 28.500000" + "\n\tFocal Tilt: 1.250000";
}

// The values the grating screens show. The defaults describe a freshly started device: turret 1
// with its first grating in place and no offsets. Tests copy a state and change the fields a step
// affects. The line density is kept as text because it is compared in its printed form with six
// decimals.
struct GratingState {
    int turret = 1;
    int gratings = 3;
    int grating = 1;
    std::string lines = "1200.000000";
    std::string blaze = "500NM";
    int home = 11000;
    int offset = 0;
    int detector_offset = 0;
};

// The block of five queries, with each call successful. The grating number comes twice, first from
// GetGrating and then as the heading of the GetGratingInfo lines, so both must follow the same
// field.
std::string GratingInformation(const GratingState& s) {
    return Report("GetTurret", kOk) + "\n\t\tTurret: " + std::to_string(s.turret) + Report("GetNumberGratings", kOk) +
           "\n\t\tNumber of gratings: " + std::to_string(s.gratings) + Report("GetGrating", kOk) +
           "\n\t\tGrating no: " + std::to_string(s.grating) + Report("GetGratingInfo", kOk) +
           "\n\t\tGrating no: " + std::to_string(s.grating) + "\n\t\tlines/mm \t" + s.lines + "\n\t\tblaze    \t" +
           s.blaze + "\n\t\thome     \t" + std::to_string(s.home) + "\n\t\toffset   \t" + std::to_string(s.offset) +
           Report("GetDetectorOffset", kOk) + "\n\tDetector offset: " + std::to_string(s.detector_offset);
}

const std::string kTurretPresent = Report("GratingIsPresent", kOk) + "\n\t\tTurret IS present";

// The whole gratings screen up to the echo of the key that leaves it. The turret and grating
// setting screens repeat the information block without the presence check, which is why that part
// is kept in a string of its own.
std::string GratingsScreen(const GratingState& s, char key) {
    return kTurretPresent + GratingInformation(s) + Prompt(kGratingsMenu, key);
}

// The wavelength screen for grating 1, whose lower limit is fixed at 0. The numbers are passed as
// text so that the printed decimals are compared exactly; at_zero has to agree with the wavelength
// the caller gives.
std::string WavelengthScreen(const std::string& wavelength, const std::string& maximum, bool at_zero, char key) {
    return Report("WavelengthIsPresent", kOk) + "\n\tWavelength drive IS present" + Report("GetWavelength", kOk) +
           "\n\tGrating 1 wavelength (nm): " + wavelength + Report("GetWavelengthLimits", kOk) +
           "\n\tGrating 1 min wavelength (nm): 0.000000" + "\n\t  max wavelength (nm): " + maximum +
           Report("AtZeroOrder", kOk) + "\n\tGrating " + (at_zero ? "IS" : "is NOT") + " at zero order" +
           Prompt(kWavelengthMenu, key);
}

// One scripted session. The input holds single keys and typed lines one after the other, and the
// expected text is the complete standard output, which lacks the typed numbers because a pipe does
// not echo them.
struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string input;
    std::string expected;
};

ProgramRun Run(const Case& c) {
    ProgramRun run;
    run.path = GRATINGCONSOLE_PATH;
    run.environment = c.environment;
    run.input = c.input;
    return run;
}

// Starts the sessions together and checks them afterwards, relying on the results having the order
// of the cases. Exit code 0 is demanded of each session, also of those where an SDK call fails, so
// a failure shows in the transcript alone.
void RunCases(const std::vector<Case>& cases) {
    std::vector<ProgramRun> runs;
    for (const Case& c : cases) runs.push_back(Run(c));
    const std::vector<ProgramResult> results = RunPrograms(runs);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Names the session in the messages of the checks below, which would otherwise not tell
        // which entry of the table failed.
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(results[i].timed_out);
        EXPECT_EQ(results[i].exit_code, 0);
        EXPECT_EQ(results[i].out, cases[i].expected);
    }
}

TEST(GratingConsole, DeviceSelectionAndMainMenu) {
    const std::vector<std::pair<std::string, std::string>> three = {{"QUILLON_SIM_DEVICES", "3"}};
    // In "421\n" the 4 is refused, 2 selects a device, 1 opens its description and Enter leaves
    // from there. In "103\r" the 0 leads back to the device count, so a second selection follows,
    // and the carriage return leaves just as a newline does.
    RunCases({
        {"one device goes straight to the main menu; Enter leaves",
         {},
         "\n",
         kStart + kOneDevice + Prompt(kMainMenu, '\n') + kClose},
        {"three devices: key 4 is refused, key 2 chooses device 1", three, "421\n",
         kStart + kCount + DeviceList(3) + Echo('4') + kNotValid + DeviceList(3) + Echo('2') +
             "\n\nQuillon no 2 selected" + Prompt(kMainMenu, '1') + Description("QN23-10002") + Prompt("", '\n') +
             kClose},
        {"0 at the main menu counts the devices and asks again", three, "103\r",
         kStart + kCount + DeviceList(3) + Echo('1') + "\n\nQuillon no 1 selected" + Prompt(kMainMenu, '0') + kCount +
             DeviceList(3) + Echo('3') + "\n\nQuillon no 3 selected" + Prompt(kMainMenu, '\r') + kClose},
        {"key 4 above the main menu's options shows the main menu again",
         {},
         "4\n",
         kStart + kOneDevice + Prompt(kMainMenu, '4') + Prompt(kMainMenu, '\n') + kClose},
        {"the description screen: any key shows it again, 0 goes back to the main menu",
         {},
         "1x0\n",
         kStart + kOneDevice + Prompt(kMainMenu, '1') + Description("QN23-10001") + Prompt("", 'x') +
             Description("QN23-10001") + Prompt("", '0') + Prompt(kMainMenu, '\n') + kClose},
    });
}

// Sessions that stop early or end with a failing call. Where the input is empty, the end of input
// takes the place of the key: it is echoed as a newline, and at the device list it gives the "not
// valid" message once before the program closes the SDK instead of asking for ever.
TEST(GratingConsole, FailuresThatEndTheProgram) {
    const std::string press = "\nPress any key to EXIT this console window";
    RunCases({
        {"a failed initialisation waits for one key and does not close the SDK",
         {{"QUILLON_SIM_FAIL", "Initialize=20201"}},
         "x",
         "Velko Technology\nQuillon SDK\n" + Report("Initialize", kCommunication) +
             "\n\n\n\nCannot initialize Quillon. Please ensure that it is connected and powered, "
             "and that the Quillon drivers are correctly installed" +
             press},
        {"a failed device count closes the SDK after one key",
         {{"QUILLON_SIM_FAIL", "GetNumberDevices=20201"}},
         "x",
         kStart + Report("GetNumberDevices", kCommunication) +
             "\n\n\nCannot find number of devices. Please re-initialize system." + press + kClose},
        {"no device",
         {{"QUILLON_SIM_DEVICES", "0"}},
         "",
         kStart + kCount + "\n\n\nCannot find any device ?" + press + kClose},
        {"the end of input while choosing a device leaves the program",
         {{"QUILLON_SIM_DEVICES", "2"}},
         "",
         kStart + kCount + DeviceList(2) + Echo('\n') + kNotValid + kClose},
        {"a failed close shows in its report line",
         {{"QUILLON_SIM_FAIL", "Close=20201"}},
         "",
         kStart + kOneDevice + Prompt(kMainMenu, '\n') + Report("Close", kCommunication) + "\n\n"},
    });
}

TEST(GratingConsole, TurretAndGratingScreens) {
    const GratingState start;
    // Turret 2 differs in its number of gratings and in the data of its first grating. The grating
    // number stays 1, because a turret change puts the first grating in place.
    GratingState turret2 = start;
    turret2.turret = 2;
    turret2.gratings = 2;
    turret2.lines = "2400.000000";
    turret2.blaze = "250NM";
    turret2.home = 21000;
    GratingState grating2 = turret2;
    grating2.grating = 2;
    grating2.lines = "1200.000000";
    grating2.blaze = "750NM";
    grating2.home = 22000;
    // Both texts contain "ANY OTHER KEY", which makes Prompt place them below the "RETURN" line.
    const std::string turret_menu = "\n    ANY OTHER KEY - CHANGE TURRET SETTING";
    const std::string grating_menu = "\n    ANY OTHER KEY - SET GRATING";
    // Turret and grating numbers are single keys without Enter. In "219x20\n" the 2 and 1 open the
    // turret screen, 9 is refused, x asks again, 2 is taken, 0 goes back and Enter leaves. In
    // "2122202322\n" the fourth key is a 2 that counts as "any other key", and the fifth sets
    // turret 2 once more. The question reads "(1-3)" for the two-grating turret as well, so it is
    // the SDK that refuses grating 3.
    RunCases({
        {"turret 9 is passed on and refused; turret 2 is taken; 0 goes back to the gratings menu",
         {},
         "219x20\n",
         kStart + kOneDevice + Prompt(kMainMenu, '2') + GratingsScreen(start, '1') +
             "\n\nCurrent turret setting: 1\nPlease input the desired turret setting (1-3): " + Echo('9') +
             Report("SetTurret", kParameter1) + "\t Invalid turret" + GratingInformation(start) +
             Prompt(turret_menu, 'x') +
             "\n\nCurrent turret setting: 1\nPlease input the desired turret setting (1-3): " + Echo('2') +
             Report("SetTurret", kOk) + GratingInformation(turret2) + Prompt(turret_menu, '0') +
             GratingsScreen(turret2, '\n') + kClose},
        {"the grating screen refuses grating 3 of a two-grating turret",
         {},
         "2122202322\n",
         kStart + kOneDevice + Prompt(kMainMenu, '2') + GratingsScreen(start, '1') +
             "\n\nCurrent turret setting: 1\nPlease input the desired turret setting (1-3): " + Echo('2') +
             Report("SetTurret", kOk) + GratingInformation(turret2) + Prompt(turret_menu, '2') +
             "\n\nCurrent turret setting: 2\nPlease input the desired turret setting (1-3): " + Echo('2') +
             Report("SetTurret", kOk) + GratingInformation(turret2) + Prompt(turret_menu, '0') +
             GratingsScreen(turret2, '2') + "\n\nCurrent grating: 1\nPlease input the desired grating (1-3): " +
             Echo('3') + Report("SetGrating", kParameter1) + "\t Invalid Grating" + GratingInformation(turret2) +
             Prompt(grating_menu, '2') +
             "\n\nCurrent grating: 1\nPlease input the desired grating (1-3): " + Echo('2') +
             Report("SetGrating", kOk) + GratingInformation(grating2) + Prompt(grating_menu, '\n') + kClose},
        {"without a turret the gratings menu offers only back and exit; 0 counts devices again",
         {{"QUILLON_SIM_NO_TURRET", "1"}},
         "20\n",
         kStart + kOneDevice + Prompt(kMainMenu, '2') + Report("GratingIsPresent", kOk) +
             "\n\t\tTurret is NOT present" + Prompt("", '0') + kOneDevice + Prompt(kMainMenu, '\n') + kClose},
    });
}

TEST(GratingConsole, OffsetsAndNumberInput) {
    const GratingState start;
    GratingState offset_set = start;
    offset_set.offset = -120;
    // Built on offset_set, not on start: the session that sets the detector offset has set the
    // grating offset to -120 before, and that value must still be on the screen.
    GratingState detector_set = offset_set;
    detector_set.detector_offset = 250;
    const std::string ask = "\n\nPlease input the desired grating offset in steps: ";
    // From the gratings screen in state `from`: key `key` asks for an offset that `call`
    // refuses with `refusal`, the same key asks again and the offset is taken, then the
    // program ends in state `to`.
    const auto refused_then_taken = [&ask](const GratingState& from, char key, const std::string& call,
                                           const std::string& refusal, const GratingState& to) {
        // The typed number is absent here, so the report follows the question directly. The second
        // screen is again in state `from`, which proves that the refused value changed nothing.
        return GratingsScreen(from, key) + ask + Report(call, refusal) + "\t Invalid offset" +
               GratingsScreen(from, key) + ask + Report(call, kOk) + GratingsScreen(to, '\n') + kClose;
    };
    // Reading a number skips blanks and newlines before it and drops the rest of its line after
    // it. In "4\n60000\n4-120\n\n" the newline after 60000 must be gone when the next key is read,
    // or it would count as Enter and end the program. Likewise "abc def" is refused as a whole,
    // and "  250 steps" gives 250 without "steps" being taken for keys.
    RunCases({
        {"grating offsets: 60000 is refused with 20268, -120 is taken",
         {},
         "24\n60000\n4-120\n\n",
         kStart + kOneDevice + Prompt(kMainMenu, '2') +
             refused_then_taken(start, '4', "SetGratingOffset", kParameter2, offset_set)},
        {"a detector offset that is not a number is refused and later reads work",
         {},
         "24-120\n5abc def\n5  250 steps\n\n",
         kStart + kOneDevice + Prompt(kMainMenu, '2') + GratingsScreen(start, '4') + ask +
             Report("SetGratingOffset", kOk) +
             refused_then_taken(offset_set, '5', "SetDetectorOffset", kParameter1, detector_set)},
        {"the end of input at a number prompt leaves the program",
         {},
         "25",
         kStart + kOneDevice + Prompt(kMainMenu, '2') + GratingsScreen(start, '5') + ask +
             Report("SetDetectorOffset", kParameter1) + "\t Invalid offset" + GratingsScreen(start, '\n') + kClose},
    });
}

TEST(GratingConsole, GratingQueryFailureShowsInEveryScreen) {
    ProgramRun run;
    run.path = GRATINGCONSOLE_PATH;
    run.environment = {{"QUILLON_SIM_FAIL", "GetGrating=20201"}};
    // Key 4 asks for an offset and 7 with its Enter is read as that number, although the call then
    // fails. If it were left unread, the Enter would leave the program before 0 and 3 reach the
    // wavelength screen.
    run.input = "247\n03\n";
    const ProgramResult result = test_support::RunProgram(run);
    EXPECT_EQ(result.exit_code, 0);
    // The information block prints the value whatever the call gave (0 here), the offset
    // screen gives up, and the wavelength screen cannot talk to the device.
    EXPECT_NE(result.out.find(Report("GetGrating", kCommunication) + "\n\t\tGrating no: 0"), std::string::npos);
    // The message follows the question without a report line between them. The checks look for
    // parts of the output, since just these places matter here.
    EXPECT_NE(result.out.find("\n\nPlease input the desired grating offset in steps: "
                              "\t Couldn't set the grating offset !"),
              std::string::npos);
    // The menu is still offered after the message, so the user can go back or leave. The text is
    // written out because Prompt would also add the echo of a key.
    EXPECT_NE(result.out.find("\n\tWavelength drive IS present"
                              "Could't communicate with Quillon\n\n\n\n\t\t0 - PREVIOUS MENU" +
                              kWavelengthMenu),
              std::string::npos);
}

TEST(GratingConsole, WavelengthScreens) {
    const GratingState start;
    // Grating 1 ends at 1400 nm, so 99999 and the word "fast" are both refused and the screen
    // keeps 500. The values 500 and 486.5 have exact binary forms, so their six printed decimals
    // do not depend on rounding. In "023\n" the 0 returns to the main menu, 2 opens the gratings
    // screen and 3 resets the drive; that screen looks the same before and after, as it does not
    // show the wavelength.
    RunCases({
        {"set 500 nm, refuse 99999 nm and text, go to zero order",
         {},
         "31\n500\n1\n99999\n1\nfast\n2\n",
         kStart + kOneDevice + Prompt(kMainMenu, '3') + WavelengthScreen("0.000000", "1400.000000", true, '1') +
             "\n\nPlease input the desired wavelength in nm: " + Report("SetWavelength", kOk) +
             WavelengthScreen("500.000000", "1400.000000", false, '1') +
             "\n\nPlease input the desired wavelength in nm: " + Report("SetWavelength", kParameter1) +
             "\t Invalid wavelength" + WavelengthScreen("500.000000", "1400.000000", false, '1') +
             "\n\nPlease input the desired wavelength in nm: " + Report("SetWavelength", kParameter1) +
             "\t Invalid wavelength" + WavelengthScreen("500.000000", "1400.000000", false, '2') +
             Report("GotoZeroOrder", kOk) + WavelengthScreen("0.000000", "1400.000000", true, '\n') + kClose},
        {"the wavelength reset from the gratings menu",
         {},
         "31\n486.5\n023\n",
         kStart + kOneDevice + Prompt(kMainMenu, '3') + WavelengthScreen("0.000000", "1400.000000", true, '1') +
             "\n\nPlease input the desired wavelength in nm: " + Report("SetWavelength", kOk) +
             WavelengthScreen("486.500000", "1400.000000", false, '0') + Prompt(kMainMenu, '2') +
             GratingsScreen(start, '3') + "\n\nCurrent wavelength 486.500000" + Report("WavelengthReset", kOk) +
             "\t Wavelength now 0.000000" + GratingsScreen(start, '\n') + kClose},
        {"a failed reset prints no report line for the failed call",
         {{"QUILLON_SIM_FAIL", "WavelengthReset=20201"}},
         "23\n",
         kStart + kOneDevice + Prompt(kMainMenu, '2') + GratingsScreen(start, '3') +
             "\n\nCurrent wavelength 0.000000\t Couldn't reset the wavelenght !" + GratingsScreen(start, '\n') +
             kClose},
        {"without a wavelength drive any key leads back to the main menu",
         {{"QUILLON_SIM_NO_WAVELENGTH", "1"}},
         "3x\n",
         kStart + kOneDevice + Prompt(kMainMenu, '3') + Report("WavelengthIsPresent", kOk) +
             "\n\tWavelength drive is NOT present" + Prompt("", 'x') + Prompt(kMainMenu, '\n') + kClose},
    });
}

// The line is spelled out instead of built with Report, so a wrong width in that helper cannot
// hide here. No input is given: the end of input leaves the main menu.
TEST(GratingConsole, CloseReportLineHasEighteenDashes) {
    ProgramRun run;
    run.path = GRATINGCONSOLE_PATH;
    const ProgramResult result = test_support::RunProgram(run);
    EXPECT_EQ(result.exit_code, 0);
    const std::string close_line = "\nClose ------------------> Function call successful\n\n";
    // Must stop the test when the output is too short, because the subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(result.out.size(), close_line.size());
    EXPECT_EQ(result.out.substr(result.out.size() - close_line.size()), close_line);
}

// A byte above 127 is negative where char is signed: 0xb1 is then -79, and minus '0' that gives
// -127. With either signedness the result fits no option, so the main menu is expected again,
// after the byte has been echoed unchanged.
TEST(GratingConsole, KeysAbove127AreOtherKeys) {
    ProgramRun run;
    run.path = GRATINGCONSOLE_PATH;
    run.input = "\xb1\n";  // 0xb1 - '0' would be 129 as an unsigned byte
    const ProgramResult result = test_support::RunProgram(run);
    EXPECT_EQ(result.out, kStart + kOneDevice + Prompt(kMainMenu, '\xb1') + Prompt(kMainMenu, '\n') + kClose);
}

}  // namespace
