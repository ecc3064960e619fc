#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apartment_tracker.h"
#include "log.h"
#include "test_support/temp_folder.h"

namespace {

// Runs a function on a thread of its own and waits for it.
void OnThread(const std::function<void()>& f) { std::thread(f).join(); }

// A thread that runs steps on request, so a test can interleave several threads.
class Worker {
public:
    Worker() : thread_([this] { Loop(); }) {}
    ~Worker() {
        Do(nullptr);
        thread_.join();
    }
    // Runs f on the worker and waits until it is done.
    void Do(std::function<void()> f) {
        std::unique_lock<std::mutex> lock(m_);
        job_ = std::move(f);
        pending_ = true;
        stop_ = job_ == nullptr;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !pending_; });
    }

private:
    void Loop() {
        for (;;) {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return pending_; });
            if (stop_) {
                pending_ = false;
                cv_.notify_all();
                return;
            }
            auto job = std::move(job_);
            lock.unlock();
            job();
            lock.lock();
            pending_ = false;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class Tracker : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeThread::StartUp();
        zantrel::log::SetUp(dir_ + "/vkzantrel.log", zantrel::log::kDebug);
    }
    void TearDown() override {
        zantrel::log::TearDown();
        CoInitializeThread::CleanUp();
    }
    std::vector<std::string> Messages() const {
        std::ifstream in(dir_ + "/vkzantrel.log", std::ios::binary);
        std::vector<std::string> messages;
        for (std::string line; std::getline(in, line);) {
            const size_t function = line.find("] [");
            const size_t close = line.find("] ", function + 3);
            messages.push_back(line.substr(function + 3, line.find('@', function) - function - 3) + ":" +
                               line.substr(close + 2));
        }
        return messages;
    }
    test_support::TempFolder folder_{"tracker-test"};
    std::string dir_ = folder_.Path();
};

TEST_F(Tracker, InitialisingThreadStaysInTheApartmentAndOtherCallsBalance) {
    Worker a, b;
    // "ZantrelInit" on A: the first entry stays; A keeps its apartment.
    a.Do([] { CoInitializeThread apartment; });
    EXPECT_EQ(CoInitializeThread::EntryCount(), 1u);
    a.Do([] {
        EXPECT_EQ(zwin::CurrentApartment(), zwin::ApartmentKind::MultiThreaded);
        EXPECT_EQ(zwin::ApartmentInitCount(), 1u);
    });
    // A call on B: two entries while it runs, one afterwards; B's apartment is undone.
    b.Do([] {
        {
            CoInitializeThread apartment;
            EXPECT_EQ(CoInitializeThread::EntryCount(), 2u);
            EXPECT_FALSE(CoInitializeThread::IsMainThread());
        }
        EXPECT_FALSE(zwin::ThreadInApartment());
    });
    EXPECT_EQ(CoInitializeThread::EntryCount(), 1u);
    // A second call on A itself (S_FALSE) balances too.
    a.Do([] {
        { CoInitializeThread apartment; }
        EXPECT_EQ(zwin::ApartmentInitCount(), 1u);
    });
    EXPECT_EQ(CoInitializeThread::EntryCount(), 1u);
    // "ZantrelShutdown" on A: the entry goes, the thread stays in the apartment.
    a.Do([] {
        EXPECT_TRUE(CoInitializeThread::IsMainThread());
        CoInitializeThread::RemoveThread();
        EXPECT_TRUE(zwin::ThreadInApartment());
        CoUninitialize();
    });
    EXPECT_EQ(CoInitializeThread::EntryCount(), 0u);
}

TEST_F(Tracker, FailedActivationLeavesTheApartmentAgain) {
    OnThread([] {
        {
            CoInitializeThread apartment;
            CoInitializeThread::RemoveThread();  // what ZantrelInit does when the server cannot be made
            EXPECT_EQ(CoInitializeThread::EntryCount(), 0u);
        }
        EXPECT_FALSE(zwin::ThreadInApartment());
    });
    EXPECT_EQ(CoInitializeThread::EntryCount(), 0u);
    CoInitializeThread::RemoveThread();  // on an empty list: nothing
    EXPECT_EQ(CoInitializeThread::EntryCount(), 0u);
}

TEST_F(Tracker, SingleThreadedApartmentThreads) {
    Worker sta, mta, other;
    // Initialising on a thread already in a single-threaded apartment: CoInitializeEx fails,
    // the entry is added all the same because the list is empty; the thread's own apartment
    // is untouched.
    sta.Do([] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        { CoInitializeThread apartment; }
        EXPECT_EQ(zwin::CurrentApartment(), zwin::ApartmentKind::SingleThreaded);
        EXPECT_EQ(zwin::ApartmentInitCount(), 1u);
        EXPECT_TRUE(CoInitializeThread::IsMainThread());
    });
    EXPECT_EQ(CoInitializeThread::EntryCount(), 1u);

    // While a call runs on another thread, a call from a second single-threaded thread adds
    // no entry; its end must neither take the running call's entry nor undo an apartment
    // it never entered.
    other.Do([] { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); });
    std::unique_ptr<CoInitializeThread> running;
    mta.Do([&] { running = std::make_unique<CoInitializeThread>(); });
    EXPECT_EQ(CoInitializeThread::EntryCount(), 2u);
    other.Do([] {
        {
            CoInitializeThread apartment;
            EXPECT_EQ(CoInitializeThread::EntryCount(), 2u);
        }
        EXPECT_EQ(CoInitializeThread::EntryCount(), 2u);
        EXPECT_EQ(zwin::CurrentApartment(), zwin::ApartmentKind::SingleThreaded);
        EXPECT_EQ(zwin::ApartmentInitCount(), 1u);
        CoUninitialize();
    });
    mta.Do([&] {
        running.reset();
        EXPECT_FALSE(zwin::ThreadInApartment());
    });
    EXPECT_EQ(CoInitializeThread::EntryCount(), 1u);
    sta.Do([] {
        CoInitializeThread::RemoveThread();
        CoUninitialize();
    });
}

TEST_F(Tracker, RecordsAtDebug) {
    OnThread([] { CoInitializeThread apartment; });
    OnThread([] { CoInitializeThread apartment; });
    CoInitializeThread::RemoveThread();
    const std::vector<std::string> expected = {
        // First object: the list was empty, its entry stays.
        "CoInitializeThread::CoInitializeThread:Enter",
        "CoInitializeThread::CoInitializeThread:Leave",
        "CoInitializeThread::~CoInitializeThread:Enter",
        "CoInitializeThread::IsMainThread: Enter",
        "CoInitializeThread::IsMainThread:Leave (true)",
        "CoInitializeThread::~CoInitializeThread:Leave",
        // Second object: more than one entry at its end.
        "CoInitializeThread::CoInitializeThread:Enter",
        "CoInitializeThread::CoInitializeThread:Leave",
        "CoInitializeThread::~CoInitializeThread:Enter",
        "CoInitializeThread::IsMainThread: Enter",
        "CoInitializeThread::IsMainThread:Leave (false)",
        "CoInitializeThread::RemoveThread:Enter",
        "CoInitializeThread::RemoveThread:Leave",
        "CoInitializeThread::~CoInitializeThread:Leave",
        "CoInitializeThread::RemoveThread:Enter",
        "CoInitializeThread::RemoveThread:Leave",
    };
    EXPECT_EQ(Messages(), expected);
}

TEST_F(Tracker, ConcurrentCallsKeepTheCount) {
    OnThread([] { CoInitializeThread apartment; });  // the main entry
    std::vector<std::thread> calls;
    for (int i = 0; i < 8; ++i) {
        calls.emplace_back([] {
            for (int k = 0; k < 200; ++k) {
                CoInitializeThread apartment;
                EXPECT_GE(CoInitializeThread::EntryCount(), 2u);
            }
            EXPECT_FALSE(zwin::ThreadInApartment());
        });
    }
    for (auto& t : calls) t.join();
    EXPECT_EQ(CoInitializeThread::EntryCount(), 1u);
    CoInitializeThread::RemoveThread();
}

TEST(ScopedLock, EntersAndLeaves) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    {
        VelkoUtility::TAutoVelkoCriticalSection lock(&section);
        bool entered = true;
        std::thread([&] { entered = TryEnterCriticalSection(&section) != FALSE; }).join();
        EXPECT_FALSE(entered);
    }
    bool entered = false;
    std::thread([&] {
        entered = TryEnterCriticalSection(&section) != FALSE;
        if (entered) LeaveCriticalSection(&section);
    }).join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&section);
}

}  // namespace
