/*
 * Captures what the server under test writes to std::cout and the message boxes it shows, and
 * builds the lines that tests expect to find. TraceCapture and BoxCapture hook in when constructed
 * and unhook when destroyed, so the span of a capture is the scope of the object. Writers may be
 * on other threads, so each keeps its record behind a mutex and hands out copies. The remaining
 * functions work on plain vectors of lines, and Array owns a SAFEARRAY.
 */
#include "test_support.h"

#include <iostream>

#include "zwin/testing.h"

namespace server_test {

// buffer_ is declared before previous_, so it is fully built before std::cout receives its
// address. Nested captures must end in reverse order, because each puts back the buffer it found.
TraceCapture::TraceCapture() : previous_(std::cout.rdbuf(&buffer_)) {}

// The body runs before buffer_ is destroyed, so std::cout is not left pointing at a dead buffer.
TraceCapture::~TraceCapture() { std::cout.rdbuf(previous_); }

ProgramResult Run(const std::string& program, const std::vector<std::string>& words,
                  const test_support::Environment& environment) {
    test_support::ProgramRun run;
    run.path = program;
    run.arguments = words;
    run.environment = environment;
    run.folder = "/";
    return test_support::RunProgram(run);
}

std::vector<std::string> TraceCapture::Lines() const { return SplitLines(buffer_.Contents()); }

std::string TraceCapture::Text() const { return buffer_.Contents(); }

void TraceCapture::Clear() { buffer_.Clear(); }

std::string TraceCapture::Buffer::Contents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void TraceCapture::Buffer::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
}

// The buffer sets up no put area, so single characters arrive here one by one. An eof argument
// carries no character; not_eof reports success without storing anything.
TraceCapture::Buffer::int_type TraceCapture::Buffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += traits_type::to_char_type(c);
    return c;
}

// One block goes in under one lock and stays whole, but a chain of << makes several calls, between
// which another thread's text may land.
std::streamsize TraceCapture::Buffer::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
}

BoxCapture::BoxCapture() { zwin::testing::SetMessageBoxObserver(&BoxCapture::Observe, this); }

// This clears the observer rather than bringing back an earlier one, so captures should not
// overlap.
BoxCapture::~BoxCapture() { zwin::testing::SetMessageBoxObserver(nullptr, nullptr); }

std::vector<ShownBox> BoxCapture::Boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
}

void BoxCapture::Observe(void* context, const char* caption, const char* text, UINT type) {
    auto* self = static_cast<BoxCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A std::string must not be built from a null pointer, so a missing caption or text is
    // recorded as "".
    self->boxes_.push_back({caption != nullptr ? caption : "", text != nullptr ? text : "", type});
}

bool ContainsRun(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    if (expected.empty()) return true;
    if (lines.size() < expected.size()) return false;
    // With 5 lines and 2 expected, start runs from 0 to 3, so start + i stays inside lines.
    for (std::size_t start = 0; start + expected.size() <= lines.size(); ++start) {
        std::size_t i = 0;
        while (i < expected.size() && lines[start + i] == expected[i]) ++i;
        if (i == expected.size()) return true;
    }
    return false;
}

long FindLine(const std::vector<std::string>& lines, const std::string& line, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == line) return static_cast<long>(i);
    }
    return -1;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> WithoutClassObjectReferences(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (line != "+++ ICOMClassType (no effect)" && line != "--- ICOMClassType (no effect)") kept.push_back(line);
    }
    return kept;
}

std::vector<std::string> CreateInstanceTrace(const std::string& interfaceName, const std::string& newLine,
                                             const std::vector<std::string>& queryLines) {
    // The lock count goes 1, 2, 1, 2, 1: the created object still holds one lock at the end, which
    // FinalReleaseTrace takes to 0.
    std::vector<std::string> lines = {
        "ICOMClassType::CreateInstance(" + interfaceName + ")",
        "    entering lock",
        ">>> lock enter (now 1)",
        "    creating item from factory...",
        "NEW ICOMObjectType",
        "ICOMObjectType::SetParent",
        newLine,
        "ICOMObjectType::SetParent",
        ">>> lock enter (now 2)",
        "    ...created",
        "    setting server pointer",
        "ICOMObjectType::SetParent",
        "<<< lock leave (now 1)",
        ">>> lock enter (now 2)",
        "    leaving lock",
        "<<< lock leave (now 1)",
        "    add a reference",
        "    QI relevant interface",
    };
    lines.insert(lines.end(), queryLines.begin(), queryLines.end());
    lines.insert(lines.end(), {"    release a reference", "ICOMObjectType::ref-- (now 1)",
                               "create instance -> The operation completed successfully."});
    return lines;
}

std::vector<std::string> FinalReleaseTrace(const std::string& deleteLine) {
    return {"ICOMObjectType::ref-- (now 0)", deleteLine,     "DEL ICOMObjectType", "ICOMObjectType::SetParent",
            "<<< lock leave (now 0)",        "... stop now!"};
}

Array::Array(VARTYPE type, ULONG count) : array_(SafeArrayCreateVector(type, 0, count)) {}

// The move constructor leaves its source null, so only the last owner destroys the array.
Array::~Array() {
    if (array_ != nullptr) SafeArrayDestroy(array_);
}

// Words(3, 10) holds 10, 11, 12. If the allocation failed, the loop is skipped and the caller gets
// an Array whose get() may be null.
Array Array::Words(ULONG count, LONG first) {
    Array array(VT_I4, count);
    if (array.array_ != nullptr && array.array_->pvData != nullptr) {
        for (ULONG i = 0; i < count; ++i) array.words()[i] = first + static_cast<LONG>(i);
    }
    return array;
}

}  // namespace server_test
