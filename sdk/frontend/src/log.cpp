// The log's writer: spdlog with one file sink and a formatter that lays records out as
//   2026-12-20 04:18:25.123 INFO  [12345] [ZantrelInit@97] Enter
// The sink opens the file at the first record, appends to what is there, starts a new
// file with the UTF-8 byte-order mark, and never rolls over.  It writes only into a regular
// file of this user (platform/files.h).
#include "log.h"

#include "platform/files.h"

#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace zantrel::log {

// Assigned only by SetUp and TearDown, which own the object behind it; the trace points only test
// it and call through it.
Logger* g_logger = nullptr;
std::atomic<int> g_maxSeverity{kInfo};

namespace {

// The two scales run in opposite directions: a higher severity here means more detail, a higher
// spdlog level means more serious. That is why each value is mapped by case and not by arithmetic.
// kNone and values out of range become off.
spdlog::level::level_enum LevelOf(int severity) {
    switch (severity) {
        case kFatal: return spdlog::level::critical;
        case kError: return spdlog::level::err;
        case kWarning: return spdlog::level::warn;
        case kInfo: return spdlog::level::info;
        case kDebug: return spdlog::level::debug;
        case kVerbose: return spdlog::level::trace;
        default: return spdlog::level::off;
    }
}

// Names padded to five, as the log's readers expect them.
const char* PaddedName(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical: return "FATAL";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::warn: return "WARN ";
        case spdlog::level::info: return "INFO ";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::trace: return "VERB ";
        // The level off from LevelOf ends here. Each name must have exactly five characters,
        // because format copies five without looking for the terminator.
        default: return "NONE ";
    }
}

// The width is a minimum: 7 at width 3 gives 007, while 12345 at width 1 is written whole. The
// buffer has room for the 20 digits of the largest 64-bit value.
void AppendNumber(spdlog::memory_buf_t& out, unsigned long long value, int width) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    for (int pad = width - static_cast<int>(result.ptr - digits); pad > 0; --pad) out.push_back('0');
    out.append(digits, result.ptr);
}

// Keeps the last second's local time between records and has no lock of its own. It relies on the
// sink, whose base class holds its mutex around sink_it_.
class RecordFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since = msg.time.time_since_epoch();
        const auto whole = duration_cast<seconds>(since);
        // Only the part after the whole second is left: 25.123 s gives 25 and 123.
        const auto millis = duration_cast<milliseconds>(since - whole).count();
        const std::time_t t = static_cast<std::time_t>(whole.count());
        // The conversion to local time runs once per second of log time; records within the same
        // second reuse the cached fields.
        if (t != cachedSecond_) {
            cachedSecond_ = t;
            cachedTime_ = spdlog::details::os::localtime(t);
        }
        const std::tm& tm = cachedTime_;
        // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 come out as 2026-12.
        AppendNumber(dest, static_cast<unsigned long long>(tm.tm_year + 1900), 4);
        dest.push_back('-');
        AppendNumber(dest, static_cast<unsigned long long>(tm.tm_mon + 1), 2);
        dest.push_back('-');
        AppendNumber(dest, static_cast<unsigned long long>(tm.tm_mday), 2);
        dest.push_back(' ');
        AppendNumber(dest, static_cast<unsigned long long>(tm.tm_hour), 2);
        dest.push_back(':');
        AppendNumber(dest, static_cast<unsigned long long>(tm.tm_min), 2);
        dest.push_back(':');
        AppendNumber(dest, static_cast<unsigned long long>(tm.tm_sec), 2);
        dest.push_back('.');
        AppendNumber(dest, static_cast<unsigned long long>(millis), 3);
        dest.push_back(' ');
        const char* name = PaddedName(msg.level);
        dest.append(name, name + 5);
        dest.append(std::string_view(" ["));
        AppendNumber(dest, static_cast<unsigned long long>(msg.thread_id), 1);
        dest.append(std::string_view("] ["));
        // A string_view must not be built from a null pointer; a record without a function name
        // shows [@97].
        const char* function = msg.source.funcname != nullptr ? msg.source.funcname : "";
        dest.append(std::string_view(function));
        dest.push_back('@');
        // A negative line would turn into a huge number in the unsigned cast, so it is written as
        // 0.
        AppendNumber(dest, static_cast<unsigned long long>(msg.source.line < 0 ? 0 : msg.source.line), 1);
        dest.append(std::string_view("] "));
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(); }

private:
    std::time_t cachedSecond_ = -1;
    std::tm cachedTime_{};
};

// Owns the FILE handle from the first record until destruction. The base class serialises sink_it_
// and flush_, so the members need no further locking.
class LazyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LazyFileSink(std::string path) : path_(std::move(path)) {}
    ~LazyFileSink() override {
        if (file_ != nullptr) std::fclose(file_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Open is tried once: opened_ is set even when it fails, so a refused file is not tried
        // again for each later record.
        if (!opened_) Open();
        if (file_ == nullptr) return;  // the file cannot be written: records are dropped
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);  // each record reaches the file before the call goes on
    }
    void flush_() override {
        if (file_ != nullptr) std::fflush(file_);
    }

private:
    void Open() {
        opened_ = true;
        // Never through a link and never into another user's file; a new log is this user's alone.
        file_ = platform::OpenOwnFileForAppend(path_.c_str());
        if (file_ == nullptr) return;
        // The position of a file opened for appending is not dependable before a seek, hence the
        // move to the end first. Only a length of 0 gets the mark; a log that already has content
        // is continued without a second one.
        if (std::fseek(file_, 0, SEEK_END) == 0 && std::ftell(file_) == 0) {
            static const char kBom[] = "\xEF\xBB\xBF";
            std::fwrite(kBom, 1, 3, file_);
        }
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    bool opened_ = false;
};

}  // namespace

class Logger {
public:
    explicit Logger(const std::string& path) {
        auto sink = std::make_shared<LazyFileSink>(path);
        // Without this the sink would keep spdlog's default pattern layout.
        sink->set_formatter(std::make_unique<RecordFormatter>());
        sink->set_level(spdlog::level::trace);
        // The logger is built directly and not registered with spdlog, and the sink is moved into
        // it. Deleting the Logger therefore drops the last reference and closes the file.
        logger_ = std::make_shared<spdlog::logger>("vkzantrel", std::move(sink));
        logger_->set_level(spdlog::level::trace);  // admission is decided before the record is built
        // No level triggers a flush by the logger, since the sink already flushes after each
        // record.
        logger_->flush_on(spdlog::level::off);
    }

    void Write(int severity, const char* function, int line, std::string_view message) {
        // The message goes in as a finished text, not as a format string, so braces in it are
        // written as they are.
        logger_->log(spdlog::source_loc{__FILE__, line, function}, LevelOf(severity),
                     spdlog::string_view_t(message.data(), message.size()));
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

void SetUp(const std::string& path, int maxSeverity) {
    // Frees an earlier logger, so a repeated set-up neither leaks it nor leaves its file open.
    TearDown();
    g_maxSeverity.store(maxSeverity, std::memory_order_relaxed);
    g_logger = new Logger(path);
}

void TearDown() {
    Logger* logger = g_logger;
    // Cleared before the delete, so that Admits already refuses while the logger is being
    // destroyed. With no logger the whole function does nothing.
    g_logger = nullptr;
    delete logger;
}

bool SetMaxSeverity(int severity) {
    // 0 is accepted and shuts out everything from kFatal up; -1 or 7 returns false and leaves the
    // current maximum in place.
    if (severity < kNone || severity > kVerbose) return false;
    g_maxSeverity.store(severity, std::memory_order_relaxed);
    return true;
}

void Write(int severity, const char* function, int line, const void* /*object*/, std::string_view message) {
    // The text layout shows no object field; the address stays with the call site.
    if (g_logger != nullptr) g_logger->Write(severity, function, line, message);
}

Record& Record::operator<<(double value) {
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, result.ptr);
    return *this;
}

Record& Record::operator<<(const void* pointer) {
    // Room for the prefix and two hex digits per byte. Leading zeros are not written, so a null
    // pointer appears as 0x0.
    char digits[2 + 2 * sizeof(void*) + 1];
    digits[0] = '0';
    digits[1] = 'x';
    auto result = std::to_chars(digits + 2, digits + sizeof digits, reinterpret_cast<uintptr_t>(pointer), 16);
    text_.append(digits, result.ptr);
    return *this;
}

// The longest value, -9223372036854775808, takes 20 of the 24 characters.
void Record::AppendSigned(long long value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, result.ptr);
}

void Record::AppendUnsigned(unsigned long long value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, result.ptr);
}

}  // namespace zantrel::log
