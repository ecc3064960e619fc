// Helpers of the server's tests: capturing the console trace and the message boxes,
// building arrays, comparing runs of trace lines, and running the server's programs.
#pragma once

#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_folder.h"

namespace server_test {

using test_support::CopyFile;
using test_support::Process;
using test_support::ProgramResult;
using test_support::ReadFile;
using test_support::SplitLines;
using test_support::TempFolder;
using test_support::WriteFile;

// Runs a program to its end (at most 20 s) from the root folder, with `environment` added
// to the test's own.
ProgramResult Run(const std::string& program, const std::vector<std::string>& words,
                  const test_support::Environment& environment);

// Sends std::cout into memory for the lifetime of the object.  Writes from several threads
// are serialised, so concurrent tests can capture too.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const;
    std::string Text() const;
    void Clear();

private:
    class Buffer : public std::streambuf {
    public:
        std::string Contents() const;
        void Clear();

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        mutable std::mutex mutex_;
        std::string text_;
    };
    Buffer buffer_;
    std::streambuf* previous_;
};

struct ShownBox {
    std::string caption;
    std::string text;
    UINT type;
};

// Records every message box the platform layer shows while the object lives.
class BoxCapture {
public:
    BoxCapture();
    ~BoxCapture();
    BoxCapture(const BoxCapture&) = delete;
    BoxCapture& operator=(const BoxCapture&) = delete;
    std::vector<ShownBox> Boxes() const;

private:
    static void Observe(void* context, const char* caption, const char* text, UINT type);
    mutable std::mutex mutex_;
    std::vector<ShownBox> boxes_;
};

// True when `expected` occurs in `lines` as one unbroken run.
bool ContainsRun(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
// Index of the first line equal to `line` at or after `from`, or -1.
long FindLine(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0);
std::string Joined(const std::vector<std::string>& lines);
// The lines without the class object's "+++ ICOMClassType (no effect)" and "---
// ICOMClassType (no effect)": COM takes and gives back references to the registered class
// object at moments of its own choosing.
std::vector<std::string> WithoutClassObjectReferences(const std::vector<std::string>& lines);

// The lines of a successful CreateInstance on a server that holds no other lock: asked
// for the interface traced as `interfaceName`, for an object whose constructor writes
// `newLine` and whose QueryInterface writes `queryLines`.
std::vector<std::string> CreateInstanceTrace(const std::string& interfaceName, const std::string& newLine,
                                             const std::vector<std::string>& queryLines);
// The lines of the final Release of that object, whose destructor writes `deleteLine`, up
// to the stop signal.
std::vector<std::string> FinalReleaseTrace(const std::string& deleteLine);

// A BSTR of the test's own, freed with the object.
struct Bstr {
    explicit Bstr(const OLECHAR* text) : value(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR value;
};

// A one-dimensional array of 32-bit words (VT_I4) with `count` elements; element i holds
// first + i.  Destroyed with the object.
class Array {
public:
    Array(VARTYPE type, ULONG count);
    ~Array();
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    static Array Words(ULONG count, LONG first);

    SAFEARRAY* get() const { return array_; }
    SAFEARRAY** address() { return &array_; }
    LONG* words() const { return static_cast<LONG*>(array_->pvData); }
    double* doubles() const { return static_cast<double*>(array_->pvData); }

    Array(Array&& other) noexcept : array_(other.array_) { other.array_ = nullptr; }

private:
    SAFEARRAY* array_;
};

}  // namespace server_test
