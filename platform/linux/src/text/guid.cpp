/*
 * Converts between a GUID and its braced text of 38 characters. Both directions treat the first
 * three fields as numbers and the last eight bytes as a sequence, so text written by one is read
 * back by the other.
 */
#include "text/guid.h"

#include <cstdint>
#include <cstdio>

namespace zwin::text {

std::string GuidToString(REFGUID g) {
    // 38 characters and the terminator need 39 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool ParseGuid(const std::string& text, GUID* guid) {
    // {8-4-4-4-12}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    // Positions of the hex digits, skipping the brace at 0 and the dashes at 9, 14, 19 and 24.
    static const int kDigits[] = {1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 12, 13, 15, 16, 17, 18,
                                  20, 21, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
    unsigned char nibbles[32];
    for (int i = 0; i < 32; ++i) {
        const char c = text[static_cast<size_t>(kDigits[i])];
        if (c >= '0' && c <= '9') {
            nibbles[i] = static_cast<unsigned char>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            nibbles[i] = static_cast<unsigned char>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            nibbles[i] = static_cast<unsigned char>(c - 'A' + 10);
        } else {
            return false;
        }
    }
    // first counts hex digits but count counts bytes: bytes(8, 2) joins digits 8 to 11.
    auto bytes = [&](int first, int count) {
        uint32_t v = 0;
        for (int i = 0; i < count * 2; ++i) v = (v << 4) | nibbles[first + i];
        return v;
    };
    // Written after all checks, so a refused text leaves *guid unchanged.
    guid->Data1 = bytes(0, 4);
    guid->Data2 = static_cast<uint16_t>(bytes(8, 2));
    guid->Data3 = static_cast<uint16_t>(bytes(12, 2));
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(bytes(16 + 2 * i, 1));
    return true;
}

}  // namespace zwin::text
