// The server's console trace: plain lines on standard output, no levels, no time stamps,
// and the two text helpers every trace uses, GuidName and HResultText.
#pragma once

#include <iostream>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/win32.h"

namespace zantrel_server {

// A class ID that only the trace knows by name ("{CLSID_ZantrelServer}"); the class the
// server registers and serves is CLSID_COMCls_ZantrelServer.
extern const CLSID kClsidZantrelServer;

// Writes one trace line (the pieces joined by stream insertion, then a newline) and
// flushes.  The line is assembled first and handed to the stream in one piece, so lines
// written from several threads at once stay whole as far as the stream allows.
void WriteTraceLine(std::ostream& stream, const std::string& line);

template <typename... Pieces>
std::string TraceText(const Pieces&... pieces) {
    std::ostringstream text;
    (text << ... << pieces);
    return text.str();
}

// A line on standard output: the framework classes, the server object, the registry
// routines and the main routine write here.
template <typename... Pieces>
void Trace(const Pieces&... pieces) {
    WriteTraceLine(std::cout, TraceText(pieces...));
}

// A line on a chosen stream, or on standard output when the stream is null (COMServer's
// own trace stream).
template <typename... Pieces>
void TraceTo(std::ostream* stream, const Pieces&... pieces) {
    WriteTraceLine(stream != nullptr ? *stream : std::cout, TraceText(pieces...));
}

// Keeps the low byte of each UTF-16 unit: how wide texts (GUID text, the type-library
// file name) appear in trace lines and registry keys.
std::string Narrow(const OLECHAR* text);

// The registry form of a GUID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", from the system's
// StringFromCLSID.  With names wanted, the GUIDs the server knows are written by name
// ("{IID_IUnknown}" and so on) instead.
std::string GuidName(REFGUID guid, bool withNames);

// The system's message text for an HRESULT (trailing line break removed); for codes the
// system has no text for, "IDispatch error #n" (0x80040201 to 0x8004FFFF) or
// "Unknown error 0xXXXXXXXX".
std::string HResultText(HRESULT hr);

}  // namespace zantrel_server
