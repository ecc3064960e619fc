// The Windows deliverable of the i686 cross build: IFZantrel.exe is a 32-bit x86 program
// of the graphical subsystem carrying an "asInvoker" manifest, and it sits beside
// IFZantrel.tlb and the engine IFZantrel.dll.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/files.h"

namespace {

// The path comes from the build as a macro; an empty one makes the test skip instead of fail.
const std::string kWin32Dir = ZANTREL_TEST_WIN32_DIR;

std::vector<unsigned char> ReadBytes(const std::string& path) {
    const std::string bytes = test_support::ReadFile(path);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// An offset past the end yields 0, so a damaged header fails a comparison instead of reading
// outside the vector. memcpy copes with unaligned offsets; the value comes out in the host's byte
// order, which must be little-endian to match the PE format.
uint32_t Read32(const std::vector<unsigned char>& bytes, std::size_t at) {
    uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

uint16_t Read16(const std::vector<unsigned char>& bytes, std::size_t at) {
    uint16_t value = 0;
    if (at + 2 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

TEST(WindowsServer, GuiProgramForI686WithManifestBesideTypeLibraryAndEngine) {
    if (kWin32Dir.empty()) GTEST_SKIP() << "ZANTREL_WIN32_DIR is not set: the i686 Windows tree is not known";
    const std::string exe = kWin32Dir + "/IFZantrel.exe";
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
    EXPECT_TRUE(std::filesystem::exists(kWin32Dir + "/IFZantrel.tlb"));
    EXPECT_TRUE(std::filesystem::exists(kWin32Dir + "/IFZantrel.dll"));

    const std::vector<unsigned char> bytes = ReadBytes(exe);
    // This size covers the fixed reads below, up to the four bytes at 0x3C, where the DOS header
    // keeps the offset of the PE header.
    ASSERT_GT(bytes.size(), 0x200u);
    ASSERT_EQ(bytes[0], 'M');
    ASSERT_EQ(bytes[1], 'Z');
    const std::size_t pe = Read32(bytes, 0x3C);
    ASSERT_EQ(Read32(bytes, pe), 0x00004550u) << "PE signature";
    EXPECT_EQ(Read16(bytes, pe + 4), 0x014Cu) << "machine: i386";
    // The signature takes 4 bytes and the COFF header 20, hence 24.
    const std::size_t optional = pe + 24;
    EXPECT_EQ(Read16(bytes, optional), 0x010Bu) << "PE32 optional header";
    EXPECT_EQ(Read16(bytes, optional + 68), 2u) << "subsystem: Windows GUI";

    // The manifest is embedded as plain text, so searching the whole image finds it without
    // walking the resource tree.
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
}

}  // namespace
