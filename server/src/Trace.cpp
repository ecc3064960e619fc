/*
 * Produces the texts that trace lines are made of and writes the finished lines. GuidName looks a
 * GUID up in a fixed table or formats it through the system and Narrow, and HResultText asks the
 * system before composing a text of its own. The functions share only constant data.
 */
#include "Trace.h"

#include <cstdio>
#include <cstring>

#include "IFZantrel.h"

namespace zantrel_server {

const CLSID kClsidZantrelServer = {0x5a1e7c3b, 0x2d4f, 0x4a8e, {0x9b, 0x61, 0x0c, 0x7d, 0x3e, 0x2f, 0x8a, 0x15}};

namespace {

struct KnownGuid {
    const GUID* guid;
    const char* name;
};

// In the order in which they are tested.
const KnownGuid kKnownGuids[] = {
    {&LIBID_IFZantrelLib, "{LIBID_IFZantrelLib}"},
    {&IID_IZantrelServer, "{IID_IZantrelServer}"},
    {&kClsidZantrelServer, "{CLSID_ZantrelServer}"},
    {&CLSID_COMCls_ZantrelServer, "{CLSID_COMCls_ZantrelServer}"},
    {&IID_IUnknown, "{IID_IUnknown}"},
    {&IID_IClassFactory, "{IID_IClassFactory}"},
    {&IID_IMarshal, "{IID_IMarshal}"},
    {&IID_IMarshal2, "{IID_IMarshal2}"},
    {&IID_IStdMarshalInfo, "{IID_IStdMarshalInfo}"},
    {&IID_IExternalConnection, "{IID_IExternalConnection}"},
};

}  // namespace

void WriteTraceLine(std::ostream& stream, const std::string& line) {
    // Text and newline go out in one write; with two, another thread's output could land between
    // them.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    stream.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    stream.flush();
}

std::string Narrow(const OLECHAR* text) {
    std::string narrow;
    if (text == nullptr) return narrow;
    // Units above 0xFF lose their high byte: U+0141 becomes 0x41, 'A'.
    for (const OLECHAR* p = text; *p != 0; ++p) narrow += static_cast<char>(static_cast<unsigned>(*p) & 0xFF);
    return narrow;
}

std::string GuidName(REFGUID guid, bool withNames) {
    if (withNames) {
        for (const KnownGuid& known : kKnownGuids) {
            if (std::memcmp(&guid, known.guid, sizeof(GUID)) == 0) return known.name;
        }
    }
    LPOLESTR text = nullptr;
    if (FAILED(StringFromCLSID(guid, &text)) || text == nullptr) return std::string();
    std::string narrow = Narrow(text);
    // StringFromCLSID allocates the text with the COM task allocator, and Narrow has copied it by
    // now.
    CoTaskMemFree(text);
    return narrow;
}

std::string HResultText(HRESULT hr) {
    LPSTR message = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to its own buffer in
    // message, hence the cast; LocalFree must release it.
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&message), 0, nullptr);
    if (length > 0 && message != nullptr) {
        // A text "OK\r\n" of length 4 ends as "OK" with length 2.
        if (length > 0 && message[length - 1] == '\n') {
            message[--length] = '\0';
            if (length > 0 && message[length - 1] == '\r') message[--length] = '\0';
        }
        std::string text(message, length);
        LocalFree(message);
        return text;
    }
    if (message != nullptr) LocalFree(message);
    char buffer[32];
    const uint32_t code = static_cast<uint32_t>(hr);
    // 0x80040201 gives number 1 and 0x8004FFFF gives 65023; 0x80040200 itself falls to the other
    // branch.
    if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
    } else {
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
    }
    return buffer;
}

}  // namespace zantrel_server
