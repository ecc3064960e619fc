// FormatMessageA over a small system message table: the English texts of the Win32 errors
// and HRESULTs that this system meets.  As on Windows every text ends with "\r\n", and an
// HRESULT of FACILITY_WIN32 finds the text of its Win32 code.  A text with inserts asked
// for with FORMAT_MESSAGE_IGNORE_INSERTS right after a failed load that set its code is the
// dynamic linker's own account instead ("/x/VKMCD64D.DLL: wrong ELF class: ELFCLASS32."),
// which names what Windows's text leaves as "%1".
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "zwin/kernel.h"

namespace {

// The account of this thread's most recent recorded failure. A later successful load does not
// clear it, so FormatMessageA compares its code with both the message asked for and the current
// last error before using it.
struct LoadFailure {
    DWORD code = 0;
    // A copy, not a pointer, because the text dlerror returns lasts only until the next call into
    // the dynamic linker.
    std::string reason;
};
thread_local LoadFailure t_loadFailure;

// The id is compared whole, so it holds either a plain Win32 code or a full HRESULT. The text
// carries no line break; FormatMessageA appends it.
struct MessageText {
    DWORD id;
    const char* text;
};

// Searched from front to back, so the order has no meaning, but a second entry with the same id
// would never be found. Texts with inserts (193 and 317) need arguments or
// FORMAT_MESSAGE_IGNORE_INSERTS.
constexpr MessageText kSystemMessages[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {14, "Not enough memory resources are available to complete this operation."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {1004, "Invalid flags."},
    {1010, "The configuration registry key is invalid."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1722, "The RPC server is unavailable."},
    {1726, "The remote procedure call failed."},
    {1815, "The specified resource language ID cannot be found in the image file."},
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80010104, "The method called does not exist on the server."},
    {0x80010106, "Cannot change thread mode after it is set."},
    {0x80010108, "The object invoked has disconnected from its clients."},
    {0x80020005, "Type mismatch."},
    {0x8002000B, "Invalid index."},
    {0x8002000D, "Memory is locked."},
    {0x8002801C, "Error accessing the OLE registry."},
    {0x8002801D, "Library not registered."},
    {0x8002802B, "Element not found."},
    {0x80029C4A, "Error loading type library/DLL."},
    {0x80040110, "Class does not support aggregation (or class object is remote)"},
    {0x80040111, "ClassFactory cannot supply requested class"},
    {0x80040150, "Could not read key from registry"},
    {0x80040151, "Could not write key to registry"},
    {0x80040154, "Class not registered"},
    {0x800401F0, "CoInitialize has not been called."},
    {0x800401FD, "Object is not connected to server"},
    {0x80080005, "Server execution failed"},
};

// Looks for the whole id first, so an HRESULT with its own entry is found before any unwrapping.
// The result points at static text and needs no freeing.
const char* FindSystemMessage(DWORD id) {
    for (const MessageText& m : kSystemMessages) {
        if (m.id == id) return m.text;
    }
    // An HRESULT that wraps a Win32 code has that code's text.
    if ((id & 0xFFFF0000u) == 0x80070000u) {
        // For example 0x80070005 has the high half 0x8007, so its low half, 5, is looked up and
        // gives "Access is denied."
        const DWORD code = id & 0xFFFFu;
        for (const MessageText& m : kSystemMessages) {
            if (m.id == code) return m.text;
        }
    }
    return nullptr;
}

// Zero means that the caller has no preference. Otherwise only the primary language counts: 0x0409
// and 0x0809 both reduce to 0x09, English, while 0x0407 reduces to 0x07 and is refused.
bool LanguageSupported(DWORD languageId) {
    if (languageId == 0) return true;
    const WORD primary = PRIMARYLANGID(languageId);
    return primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

// The highest insert number (%1..%99) in a message text.
int HighestInsert(const char* text) {
    // Stays 0 when the text has no inserts, which tells ExpandInserts that no arguments are needed
    // and FormatMessageA that the linker's account does not apply.
    int highest = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') continue;
        // Stepping onto the character after '%' consumes it, so "%%1" is an escaped percent sign
        // and a plain 1, not an insert. A lone '%' at the end must stop here, or the loop's own
        // step would pass the terminator.
        if (*++p == '\0') break;
        if (*p >= '1' && *p <= '9') {
            int n = *p - '0';
            // At most two digits belong to an insert: "%12" is insert 12, and "%123" is insert 12
            // followed by the character 3. ExpandInserts has to read numbers in the same way.
            if (p[1] >= '0' && p[1] <= '9') n = n * 10 + (*++p - '0');
            if (n > highest) highest = n;
        }
    }
    return highest;
}

// Runs the insert processor over a message: %1..%99 take the caller's arguments as
// strings, %% %n %r %t %b %. and %! are the documented escapes, %0 ends the text without
// its line break.  An insert without arguments fails with ERROR_INVALID_PARAMETER.
bool ExpandInserts(const char* text, DWORD flags, va_list* arguments, std::string& out) {
    // Indexed by insert number, so slot 0 stays unused and 99, the largest two-digit number, still
    // fits.
    const char* args[100] = {};
    const int highest = HighestInsert(text);
    if (highest > 0) {
        if (arguments == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            // With this flag the pointer is really an array of pointer-sized values, counted from
            // 0 while inserts count from 1: array[0] serves %1.
            const DWORD_PTR* array = reinterpret_cast<const DWORD_PTR*>(arguments);
            for (int k = 0; k < highest; ++k) args[k + 1] = reinterpret_cast<const char*>(array[k]);
        } else {
            va_list copy;
            va_copy(copy, *arguments);
            // A va_list can only be read in order, so every argument up to the highest is fetched
            // even when the text skips some: "%3" alone still needs three. Reading a copy leaves
            // the caller's list where it was.
            for (int k = 0; k < highest; ++k) args[k + 1] = va_arg(copy, const char*);
            va_end(copy);
        }
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        // A '%' that ends the text is dropped, and the loop stops before it can step past the
        // terminator.
        const char c = *++p;
        if (c == '\0') break;
        if (c >= '1' && c <= '9') {
            int n = c - '0';
            if (p[1] >= '0' && p[1] <= '9') n = n * 10 + (*++p - '0');
            // A null argument prints as "(null)", since appending a null pointer to a std::string
            // is undefined.
            out.append(args[n] != nullptr ? args[n] : "(null)");
        } else if (c == '0') {
            return true;
        } else if (c == 'n') {
            out.append("\r\n");
        } else if (c == 'r') {
            out.push_back('\r');
        } else if (c == 't') {
            out.push_back('\t');
        } else if (c == 'b') {
            out.push_back(' ');
        } else {
            out.push_back(c);  // %% %. %! and anything else: the character itself
        }
    }
    return true;
}

}  // namespace

namespace zwin {

void RecordLoadFailure(DWORD code, const char* reason) {
    t_loadFailure.code = code;
    // A null reason is stored as an empty one, which FormatMessageA takes as no account and
    // answers with the table's text.
    t_loadFailure.reason = reason != nullptr ? reason : "";
}

}  // namespace zwin

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
    // Checked for both output modes: with FORMAT_MESSAGE_ALLOCATE_BUFFER this is the address of
    // the pointer that receives the new buffer.
    if (lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text;
    // The caller's string wins when both source flags are set. It is used as given, with no
    // language check and no line break added.
    if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
        if (lpSource == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text = static_cast<const char*>(lpSource);
    } else if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) {
        if (!LanguageSupported(dwLanguageId)) {
            SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
            return 0;
        }
        const char* found = FindSystemMessage(dwMessageId);
        if (found == nullptr) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        text = found;
        // Each test keeps a stale or unrelated account out. Code 193 has an insert and can be
        // replaced; 126 has none and keeps its table text even after a recorded failure. The last
        // error must still be the failed load's code, so a caller that sets another one in between
        // gets the table's text.
        if ((dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) && HighestInsert(found) > 0 &&
            t_loadFailure.code == dwMessageId && GetLastError() == dwMessageId && !t_loadFailure.reason.empty()) {
            text = t_loadFailure.reason;
            // back() needs a non-empty string, which the condition above has checked.
            if (text.back() != '.') text.push_back('.');
        }
        text.append("\r\n");
    } else {
        // Message tables of other modules do not exist here.
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }

    std::string out;
    if (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) {
        // Nothing is expanded here, so escapes such as %n and %% stay in the result as written
        // too.
        out = std::move(text);
    } else if (!ExpandInserts(text.c_str(), dwFlags, Arguments, out)) {
        // ExpandInserts has already set the last error.
        return 0;
    }

    const size_t length = out.size();
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // nSize is a minimum in this mode: a 19-character text gets 20 bytes with nSize 0 and 100
        // bytes with nSize 100.
        const size_t bytes = length + 1 > nSize ? length + 1 : nSize;
        // The caller owns this buffer and gives it back with LocalFree.
        char* buffer = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
        if (buffer == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(buffer, out.c_str(), length + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = buffer;
    } else {
        // The terminator must fit as well: "Access is denied." with its line break is 19
        // characters and needs nSize 20. A buffer that is too small is left untouched, not filled
        // with a cut text.
        if (length + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(lpBuffer, out.c_str(), length + 1);
    }
    // Counts the characters without the terminator.
    return static_cast<DWORD>(length);
}

// The handle is the memory's own address, and LMEM_ZEROINIT is the one flag that changes anything.
// A request for 0 bytes takes 1, because malloc(0) may return null, which would look like a
// failure.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    void* p =
        (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes == 0 ? 1 : uBytes) : std::malloc(uBytes == 0 ? 1 : uBytes);
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Takes what LocalAlloc returned, including FormatMessageA's buffers. Null is accepted, as free
// ignores it, and the null result means success.
HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
