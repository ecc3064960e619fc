#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "probe_runner.h"

namespace {

// The exports in ordinal order, 1 to 16.
const char* const kExports[] = {
    "ZantrelInit",
    "ZantrelCalibrate",
    "ZantrelShutdown",
    "ZantrelSaveCalibration",
    "ZantrelGenerateSpectrum",
    "ZantrelSpectrumMaxArraySize",
    "ZantrelImageTemperatureAdjust",
    "ZantrelGetSavedCalibrationTemperature",
    "ZantrelGetInternalTemperature",
    "ZantrelBackupCalibration",
    "ZantrelRestoreCalibration",
    "ZantrelGetPixelResidual",
    "vksys_GetSmoothCount",
    "vksys_PadOutImage",
    "vksys_RecheckFiles",
    "ZantrelSetLogSeverity",
};

TEST(ExportTable, SharedLibraryDefinesExactlyTheSixteenFunctions) {
    test_support::TempFolder tmp;
    const test_support::ProgramResult nm =
        probe::Run(ZANTREL_NM, {"-D", "--defined-only", VKZANTREL_LIBRARY}, tmp.Path());
    ASSERT_EQ(nm.Status(), 0) << nm.err;
    std::map<std::string, std::string> defined;  // name -> symbol type
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (!name.empty()) defined[name] = type;
    }
    std::set<std::string> names;
    for (const auto& [name, type] : defined) {
        names.insert(name);
        EXPECT_EQ(type, "T") << name << " is not a function in the text section";
    }
    EXPECT_EQ(names, std::set<std::string>(std::begin(kExports), std::end(kExports)));
}

TEST(ExportTable, WindowsLibraryHasNamesOrdinalsAndModuleName) {
    const std::string dll = std::string(ZANTREL_WIN64_DIR) + "/VKZANTREL.DLL";
    if (std::string(ZANTREL_WIN64_DIR).empty() || std::string(ZANTREL_MINGW64_OBJDUMP).empty() ||
        !test_support::FileExists(dll)) {
        GTEST_SKIP() << "no Windows x86-64 build tree given";
    }
    test_support::TempFolder tmp;
    const test_support::ProgramResult dump = probe::Run(ZANTREL_MINGW64_OBJDUMP, {"-p", dll}, tmp.Path());
    ASSERT_EQ(dump.Status(), 0) << dump.err;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump.out, m, std::regex(R"(\nName\s+[0-9a-fA-F]+\s+(\S+))")));
    EXPECT_EQ(m[1], "VKZANTREL.DLL");
    ASSERT_TRUE(std::regex_search(dump.out, m, std::regex(R"(\nOrdinal Base\s+(\d+))")));
    const int base = std::stoi(m[1]);
    EXPECT_EQ(base, 1);
    ASSERT_TRUE(std::regex_search(dump.out, m, std::regex(R"(Number in:\s+Export Address Table\s+([0-9a-fA-F]+))")));
    EXPECT_EQ(std::stoi(m[1], nullptr, 16), 16) << "exports beyond the named sixteen";

    // "[Ordinal/Name Pointer] Table" lines: "[   k] Name", k = ordinal - base.
    const size_t table = dump.out.find("[Ordinal/Name Pointer] Table");
    ASSERT_NE(table, std::string::npos);
    std::map<int, std::string> byOrdinal;
    std::istringstream lines(dump.out.substr(table));
    std::string line;
    std::getline(lines, line);
    const std::regex entry(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s*$)");
    while (std::getline(lines, line) && std::regex_match(line, m, entry)) {
        byOrdinal[std::stoi(m[1]) + base] = m[2];
    }
    std::map<int, std::string> expected;
    for (int i = 0; i < 16; ++i) expected[i + 1] = kExports[i];
    EXPECT_EQ(byOrdinal, expected);
}

}  // namespace
