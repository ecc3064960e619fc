// The library's diagnostic log: severities, the admission test and the record builder.
//
//   ZLOG(log::kDebug, "ZantrelCalibrate") << "Enter";
//
// A record that the log does not admit costs one pointer test and one integer comparison;
// nothing is formatted.  An admitted record is built in a local buffer and written as one
// line when the statement ends; the file sink serialises writers, so records of several
// threads never mix.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

namespace zantrel::log {

// Severities, as the log's readers know them: 0 none ... 6 verbose.
enum Severity : int {
    kNone = 0,
    kFatal = 1,
    kError = 2,
    kWarning = 3,
    kInfo = 4,
    kDebug = 5,
    kVerbose = 6,
};

class Logger;

// Null before load-time set-up and after unload: tracing then writes nothing.
extern Logger* g_logger;
// The most detailed severity admitted; info after set-up.  One plain integer store
// changes it; trace points in other threads see the old or the new value.
extern std::atomic<int> g_maxSeverity;

inline bool Admits(int severity) {
    return g_logger != nullptr && severity <= g_maxSeverity.load(std::memory_order_relaxed);
}

// Creates the logger for a file that is opened (and created) at the first record.
void SetUp(const std::string& path, int maxSeverity = kInfo);
// Destroys the logger; the file is closed.
void TearDown();
// 0..6: becomes the maximum severity at once; anything else is refused.
bool SetMaxSeverity(int severity);
inline int MaxSeverity() { return g_maxSeverity.load(std::memory_order_relaxed); }

// Writes a finished record; the logger must exist.
void Write(int severity, const char* function, int line, const void* object, std::string_view message);

// Collects one record's message and writes it when destroyed.
class Record {
public:
    Record(int severity, const char* function, int line, const void* object = nullptr)
        : severity_(severity), function_(function), line_(line), object_(object) {}
    ~Record() {
        if (g_logger != nullptr) Write(severity_, function_, line_, object_, text_);
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    Record& operator<<(std::string_view text) {
        text_.append(text.data(), text.size());
        return *this;
    }
    Record& operator<<(const char* text) { return *this << std::string_view(text != nullptr ? text : "(null)"); }
    Record& operator<<(const std::string& text) { return *this << std::string_view(text); }
    Record& operator<<(char c) {
        text_.push_back(c);
        return *this;
    }
    Record& operator<<(bool value) { return *this << (value ? "true" : "false"); }
    template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer>>>
    Record& operator<<(Integer value) {
        if constexpr (std::is_signed_v<Integer>) {
            AppendSigned(static_cast<long long>(value));
        } else {
            AppendUnsigned(static_cast<unsigned long long>(value));
        }
        return *this;
    }
    Record& operator<<(double value);
    Record& operator<<(const void* pointer);

private:
    void AppendSigned(long long value);
    void AppendUnsigned(unsigned long long value);

    int severity_;
    const char* function_;
    int line_;
    const void* object_;
    std::string text_;
};

}  // namespace zantrel::log

// One record at `severity` with `function` as its function field; stream the message in.
#define ZLOG(severity, function)             \
    if (!::zantrel::log::Admits(severity)) { \
    } else                                   \
        ::zantrel::log::Record((severity), (function), __LINE__)

// The same, carrying the address of the object the record is about.
#define ZLOG_OBJECT(severity, function, object) \
    if (!::zantrel::log::Admits(severity)) {    \
    } else                                      \
        ::zantrel::log::Record((severity), (function), __LINE__, (object))
