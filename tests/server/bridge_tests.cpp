// CZantrelServer over a scripted engine ("IFZantrel.dll" beside this test program): what
// reaches the engine, what comes back, the traces, and the arrays the server will not use.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "COMFramework.h"
#include "COMServer.h"
#include "IFZantrel.h"
#include "Registry.h"
#include "Trace.h"
#include "ZantrelServer.h"
#include "fake_engine.h"
#include "platform/path.h"
#include "test_support.h"
#include "vkzantrel.h"

using namespace zantrel_server;

// The server's own result for an unusable array is the SDK's general failure code, which
// the library passes on to the application.
static_assert(kResultUnusableArray == ZANTREL_ERROR);
using server_test::Array;
using server_test::Bstr;
using server_test::ContainsRun;
using server_test::FindLine;
using server_test::Joined;
using server_test::TraceCapture;

namespace {

// As a LONG this is the positive number 1515870810, so a small index can be added to it without
// overflow. Results also start from it, which lets a test tell "written" from "left as it was".
constexpr LONG kUntouched = 0x5A5A5A5A;

// An output array of `count` words, each holding kUntouched, so that what a call leaves
// alone shows.
Array Untouched(ULONG count) {
    // Array::Words counts upward from its second argument (word 10 of an array started at
    // kUntouched is kUntouched + 10), so the loop below is needed to give every word the same
    // value.
    Array array = Array::Words(count, 0);
    for (ULONG i = 0; i < count; ++i) array.words()[i] = kUntouched;
    return array;
}

// Loads the module once and keeps its control block for the life of the process. The static
// initialiser runs on the first call only, so a failed load is remembered as null too, and SetUp
// then fails in each test. The module is never freed, which keeps the pointer valid.
FakeEngineControl* Fake() {
    static FakeEngineControl* control = [] {
        const std::string path = DirectoryOf(ModulePath()) + platform::kPathSeparatorText + "IFZantrel.dll";
        HMODULE module = LoadLibraryA(path.c_str());
        if (module == nullptr) return static_cast<FakeEngineControl*>(nullptr);
        // GetProcAddress returns a generic function pointer; going through void (*)() first keeps
        // compilers from warning about a cast between unlike function types. A missing export
        // stays null through both casts and is caught on the next line.
        auto get = reinterpret_cast<FakeEngineFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "FakeEngine")));
        return get != nullptr ? get() : nullptr;
    }();
    return control;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Fake(), nullptr) << "the scripted engine is not beside the test program";
        FakeEngineControl& f = *Fake();
        f.initResult = 20002;
        f.initCount = 0;
        f.engineCount = 0;
        f.calibrateResult = f.extractResult = f.generateResult = f.shutdownResult = f.saveResult = 20002;
        f.calibrateValue = f.extractValue = f.generateValue = 0;
        f.initCalls = f.calibrateCalls = f.extractCalls = f.generateCalls = f.shutdownCalls = f.saveCalls = 0;
        f.lastFlag = -1;
        f.release = 0;
        f.mostBesideExclusive = 0;
        server_ = new CZantrelServer();
        server_->AddRef();
        ASSERT_TRUE(CZantrelServer::EngineLoaded());
    }
    void TearDown() override {
        if (server_ != nullptr) server_->Release();
    }

    // Init through the server for 4 x 4 images, with the engine reporting `count`.
    void InitWithCount(LONG count) {
        // Only the HRESULT and the count are checked, not the engine's result, so a test may set a
        // failing initResult first. A failed ASSERT here leaves this helper but does not end the
        // test that called it.
        Fake()->initCount = count;
        LONG n = 0;
        LONG result = 0;
        ASSERT_EQ(server_->Init(4, 4, nullptr, &n, &result), S_OK);
        ASSERT_EQ(n, count);
    }

    // A new object whose Init joined the first one's use of the engine (null if it did not).
    static CZantrelServer* Joined() {
        auto* object = new CZantrelServer();
        object->AddRef();
        LONG count = 0;
        LONG result = 0;
        if (object->Init(4, 4, nullptr, &count, &result) == S_OK && result == 20002) return object;
        object->Release();
        return nullptr;
    }

    FakeEngineControl& fake() { return *Fake(); }
    CZantrelServer* server_ = nullptr;
};

// The result is signed for the caller but printed unsigned in the trace: -1 appears as 2^32 - 1 =
// 4294967295.
TEST_F(Bridge, InitPassesCountAndResultThrough) {
    fake().initResult = -1;
    fake().initCount = 5;
    Bstr path(OLESTR("/opt/zantrel/Zantrel.cfg"));
    LONG count = kUntouched;
    LONG result = kUntouched;
    TraceCapture trace;
    EXPECT_EQ(server_->Init(640, 480, path.value, &count, &result), S_OK);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"Enter ZantrelInit", "ZantrelInit() returned 4294967295"}));
    EXPECT_EQ(fake().lastWidth, 640);
    EXPECT_EQ(fake().lastHeight, 480);
    EXPECT_STREQ(fake().lastText, "/opt/zantrel/Zantrel.cfg");
    EXPECT_EQ(CZantrelServer::ElementCount(), 5);

    // A null BSTR reaches the engine as a null string.
    EXPECT_EQ(server_->Init(1024, 1024, nullptr, &count, &result), S_OK);
    // The first Init passed a path and so set this to false; true can only come from the second
    // call.
    EXPECT_TRUE(fake().lastTextNull);
}

// Neither call returns an engine code as its HRESULT: both answer S_OK and hand the code over in
// result. The trace prints it unsigned, so -2 becomes 4294967294 while 22001 looks the same either
// way.
TEST_F(Bridge, ShutdownAndSaveCalibrationPassResultsThrough) {
    InitWithCount(3);
    fake().shutdownResult = 22001;
    fake().saveResult = -2;
    LONG result = kUntouched;
    TraceCapture trace;
    EXPECT_EQ(server_->SaveCalibration(&result), S_OK);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(server_->Shutdown(&result), S_OK);
    EXPECT_EQ(result, 22001);
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"Enter ZantrelSaveCalibration", "ZantrelSaveCalibration() returned 4294967294",
                                        "Enter ZantrelShutdown", "ZantrelShutdown() returned 22001"}));
    EXPECT_EQ(fake().shutdownCalls, 1);
    EXPECT_EQ(fake().saveCalls, 1);
    EXPECT_EQ(CZantrelServer::ElementCount(), 3) << "Shutdown keeps the element count";
}

// The output size is fixed and does not depend on an element count, so no Init comes first. Twenty
// entries of 14 words make 280 words; the array has 290, and the last ten show whether the copy
// runs too far.
TEST_F(Bridge, CalibrateTracesAndCopiesExactlyTwentyEntries) {
    fake().calibrateValue = 3;
    Bstr text(OLESTR("abc"));
    Array image = Array::Words(16, 100);
    Array entries = Untouched(290);
    LONG value = kUntouched;
    LONG result = kUntouched;
    TraceCapture trace;
    EXPECT_EQ(server_->Calibrate(text.value, 7, image.get(), entries.address(), &value, &result), S_OK);
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"Enter ZantrelCalibrate", "ZantrelCalibrate(abc, 7, 3) returned 20002"}));
    EXPECT_EQ(value, 3);
    EXPECT_EQ(result, 20002);
    EXPECT_EQ(fake().lastValue, 7);
    // The fake writes image[0] + i, and the image starts at 100, so the words run from 100 to 379.
    for (int i = 0; i < 280; ++i) ASSERT_EQ(entries.words()[i], 100 + i) << i;
    for (int i = 280; i < 290; ++i) ASSERT_EQ(entries.words()[i], kUntouched) << i;

    // Signed value and calibration value, unsigned result; a null text still traced.
    fake().calibrateValue = -4;
    fake().calibrateResult = -1;
    trace.Clear();
    EXPECT_EQ(server_->Calibrate(nullptr, -7, image.get(), entries.address(), &value, &result), S_OK);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"Enter ZantrelCalibrate",
                                                       "ZantrelCalibrate((null), -7, -4) returned 4294967295"}));
    EXPECT_TRUE(fake().lastTextNull);
    EXPECT_EQ(result, -1);
}

// A record is three words, so four elements give 12 words. The array holds 15, and the three left
// over must keep their marker, which proves that the copy follows the element count and not the
// array's size.
TEST_F(Bridge, ExtractOrdersCopiesElementCountRecords) {
    InitWithCount(4);
    fake().extractValue = 4;
    fake().extractResult = 22002;
    Array image = Array::Words(16, 3);
    Array orders = Untouched(15);
    LONG value = kUntouched;
    LONG result = kUntouched;
    TraceCapture trace;
    EXPECT_EQ(server_->ExtractOrders(image.get(), orders.address(), &value, &result), S_OK);
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"Enter ZantrelExtractOrders", "ZantrelExtractOrders() returned 22002"}));
    EXPECT_EQ(value, 4);
    EXPECT_EQ(result, 22002);
    // With image[0] = 3 the fake writes 3 * 7 + i, that is 21 to 32.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(orders.words()[i], 21 + i) << i;
    for (int i = 12; i < 15; ++i) ASSERT_EQ(orders.words()[i], kUntouched) << i;
}

TEST_F(Bridge, ZeroCountCopiesNothingAndReturnsTheEngineCode) {
    // InitWithCount does not look at this code, so the test goes on with an initialisation that
    // reported an error and no elements.
    fake().initResult = 22004;
    InitWithCount(0);
    fake().extractResult = 22001;
    Array image = Array::Words(16, 3);
    Array orders = Array::Words(3, kUntouched);
    LONG value = kUntouched;
    LONG result = kUntouched;
    EXPECT_EQ(server_->ExtractOrders(image.get(), orders.address(), &value, &result), S_OK);
    EXPECT_EQ(result, 22001);
    // The fake writes no record for a count of 0, and the server copies none, yet the call itself
    // must still reach the engine, as the counter below shows.
    EXPECT_EQ(orders.words()[0], kUntouched);
    EXPECT_EQ(fake().extractCalls, 1);
}

// The engine gets 1 for a positive flag and 0 for zero or a negative one. The rule is a comparison
// with zero, not a test for nonzero: 5 becomes 1 but -3 becomes 0, and the two extremes of int
// check that the sign decides.
TEST_F(Bridge, GenerateSpectrumFlagRuleAndOutputs) {
    InitWithCount(2);
    fake().generateValue = 2;
    Array orders = Array::Words(6, 10);
    Array spectrum = Array::Words(6, 0);
    Array values(VT_R8, 16);
    const struct {
        LONG flag;
        int engineFlag;
    } cases[] = {{5, 1}, {1, 1}, {0, 0}, {-3, 0}, {INT_MIN, 0}, {INT_MAX, 1}};
    for (const auto& c : cases) {
        LONG value = kUntouched;
        LONG result = kUntouched;
        EXPECT_EQ(
            server_->GenerateSpectrum(77, orders.get(), spectrum.address(), &value, values.address(), c.flag, &result),
            S_OK);
        EXPECT_EQ(fake().lastFlag, c.engineFlag) << c.flag;
        // The fake stores the flag it received as the fourth double, so this checks the copy back
        // into the caller's array as well as the flag.
        EXPECT_EQ(values.doubles()[3], c.engineFlag);
        EXPECT_EQ(value, 2);
        EXPECT_EQ(result, 20002);
    }
    EXPECT_EQ(fake().lastExtractionValue, 77);
    // The orders hold 10 to 15 and the fake adds 1000 to each word, giving 1010 to 1015.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(spectrum.words()[i], 1010 + i) << i;
    EXPECT_EQ(values.doubles()[0], 1.5);
    EXPECT_EQ(values.doubles()[2], 3.5);

    // A failing engine: its result traced unsigned and passed on, the arrays still filled.
    fake().generateResult = -1;
    // Wipes what the loop above left behind; without this the last check would pass on old words
    // even if a failing call copied nothing.
    for (int i = 0; i < 6; ++i) spectrum.words()[i] = kUntouched;
    LONG value = kUntouched;
    LONG result = kUntouched;
    TraceCapture trace;
    EXPECT_EQ(server_->GenerateSpectrum(77, orders.get(), spectrum.address(), &value, values.address(), 0, &result),
              S_OK);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"Enter ZantrelGenerateSpectrum",
                                                       "ZantrelGenerateSpectrum() returned 4294967295"}));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(spectrum.words()[5], 1015);
}

// A second object in the process (a second application) changes nothing for the first:
// the engine still writes its full count, into a buffer sized for it, and the first object
// keeps copying its own count.  The second, which has no Init of its own, may not touch
// the engine the first one uses.
TEST_F(Bridge, ASecondObjectLeavesTheFirstOnesEngineAlone) {
    // Six elements make 18 words, the size of the order and spectrum arrays below.
    InitWithCount(6);
    CZantrelServer* second = new CZantrelServer();
    second->AddRef();
    // Creating another object must not reset the element count that the first one copies by.
    EXPECT_EQ(CZantrelServer::ElementCount(), 6);
    Array image = Array::Words(16, 3);
    Array orders = Array::Words(18, kUntouched);
    LONG value = 0;
    LONG result = 0;
    EXPECT_EQ(server_->ExtractOrders(image.get(), orders.address(), &value, &result), S_OK);
    EXPECT_EQ(result, 20002);
    for (int i = 0; i < 18; ++i) ASSERT_EQ(orders.words()[i], 21 + i) << i;

    Array secondOrders = Array::Words(18, kUntouched);
    Array spectrum = Array::Words(18, kUntouched);
    Array values(VT_R8, 16);
    // Taken after the first object's own extraction, so any increase later on would have to come
    // from the second object.
    const int extracts = fake().extractCalls;
    TraceCapture trace;
    EXPECT_EQ(second->ExtractOrders(image.get(), secondOrders.address(), &value, &result), S_OK);
    EXPECT_EQ(result, kResultEngineInUse);
    EXPECT_EQ(second->GenerateSpectrum(0, orders.get(), spectrum.address(), &value, values.address(), 0, &result),
              S_OK);
    EXPECT_EQ(result, kResultEngineInUse);
    EXPECT_EQ(second->SaveCalibration(&result), S_OK);
    EXPECT_EQ(result, kResultEngineInUse);
    // This refusal matters most: if it went through, the engine would be shut down while the first
    // object still uses it.
    EXPECT_EQ(second->Shutdown(&result), S_OK);
    EXPECT_EQ(result, kResultEngineInUse);
    EXPECT_EQ(fake().extractCalls, extracts);
    EXPECT_EQ(fake().generateCalls + fake().saveCalls + fake().shutdownCalls, 0);
    // A refused call leaves the caller's arrays alone, so the first word still holds its marker.
    EXPECT_EQ(secondOrders.words()[0], kUntouched);
    EXPECT_EQ(spectrum.words()[0], kUntouched);
    EXPECT_TRUE(ContainsRun(trace.Lines(), {"Enter ZantrelExtractOrders",
                                            "ZantrelExtractOrders() not called: the engine serves other clients; "
                                            "result 23001"}))
        << trace.Text();
    second->Release();
    // The released object never joined through Init, so it must not lower the number of users; the
    // one left is server_.
    EXPECT_EQ(CZantrelServer::EngineUsers(), 1);
}

// Two objects, one configuration: the second Init joins the engine's state without calling
// the engine (which would reload the saved calibration), and only the last Shutdown reaches
// the engine.  Another configuration is refused while the engine is in use, and taken once
// it is free again.
TEST_F(Bridge, ObjectsShareOneConfigurationAndRefuseAnother) {
    Bstr config(OLESTR("/lab/a/Zantrel.cfg"));
    Bstr other(OLESTR("/lab/b/Zantrel.cfg"));
    fake().initCount = 4;
    LONG count = 0;
    LONG result = 0;
    ASSERT_EQ(server_->Init(4, 4, config.value, &count, &result), S_OK);
    ASSERT_EQ(result, 20002);
    CZantrelServer* second = new CZantrelServer();
    second->AddRef();
    CZantrelServer* third = new CZantrelServer();
    third->AddRef();

    fake().initCount = 9;  // what a new Init of the engine would report
    // Set back to the marker so that the 4 expected below has to be written by the second Init.
    count = kUntouched;
    TraceCapture trace;
    EXPECT_EQ(second->Init(4, 4, config.value, &count, &result), S_OK);
    EXPECT_EQ(result, 20002);
    // The count comes from the state the server kept. A 9 here would mean that the engine had been
    // initialised again.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(fake().initCalls, 1);
    EXPECT_EQ(CZantrelServer::EngineUsers(), 2);
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"Enter ZantrelInit",
                                        "ZantrelInit() not called: the engine keeps its state of this configuration, "
                                        "used by 1 other client(s)",
                                        "ZantrelInit() returned 20002"}));

    // Another configuration, or another image size, fails cleanly and writes count 0.
    const std::pair<LONG, BSTR> refused[] = {{4, other.value}, {8, config.value}, {4, nullptr}};
    // Each row differs from the running configuration in one respect: the path, the width, or a
    // null path in place of a named one. All three have to match for an object to join.
    for (const auto& [width, path] : refused) {
        count = kUntouched;
        result = kUntouched;
        // The refusal is reported in result, while the HRESULT stays S_OK.
        EXPECT_EQ(third->Init(width, 4, path, &count, &result), S_OK);
        EXPECT_EQ(result, kResultEngineInUse);
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(fake().initCalls, 1);

    // Both users work on the engine; the first Shutdown leaves it to the other.
    Array image = Array::Words(16, 5);
    Array orders = Array::Words(12, kUntouched);
    LONG value = 0;
    EXPECT_EQ(second->ExtractOrders(image.get(), orders.address(), &value, &result), S_OK);
    EXPECT_EQ(result, 20002);
    // The last of the 4 * 3 = 12 words: image[0] * 7 + 11 = 5 * 7 + 11 = 46.
    EXPECT_EQ(orders.words()[11], 35 + 11);
    // With another user left, this Shutdown succeeds without calling the engine and only takes
    // server_ off the list of users.
    EXPECT_EQ(server_->Shutdown(&result), S_OK);
    EXPECT_EQ(result, 20002);
    EXPECT_EQ(fake().shutdownCalls, 0);
    EXPECT_EQ(CZantrelServer::EngineUsers(), 1);
    // Shows that the engine is still usable for the remaining object after the first one has left.
    EXPECT_EQ(second->SaveCalibration(&result), S_OK);
    EXPECT_EQ(fake().saveCalls, 1);
    fake().shutdownResult = 20002;
    EXPECT_EQ(second->Shutdown(&result), S_OK);
    EXPECT_EQ(fake().shutdownCalls, 1);
    EXPECT_EQ(CZantrelServer::EngineUsers(), 0);

    // Free again: the other configuration initialises the engine.
    EXPECT_EQ(third->Init(4, 4, other.value, &count, &result), S_OK);
    EXPECT_EQ(result, 20002);
    // This time the engine really was called, so the 9 set above comes through.
    EXPECT_EQ(count, 9);
    EXPECT_EQ(fake().initCalls, 2);
    EXPECT_STREQ(fake().lastText, "/lab/b/Zantrel.cfg");
    // A user that goes away without Shutdown stops using the engine, which stays initialised.
    third->Release();
    EXPECT_EQ(CZantrelServer::EngineUsers(), 0);
    // Still the one call from the last Shutdown; releasing an initialised object adds none.
    EXPECT_EQ(fake().shutdownCalls, 1);
    second->Release();
}

// Negative counts have no buffer size, and 400000000 records of 12 bytes need 4800000000 bytes,
// more than the 4294967295 that 32 bits can express. The check has to come before the engine call,
// since the fake would otherwise write 1.2 billion words for that last count.
TEST_F(Bridge, ElementCountOutside32BitBuffersIsOutOfMemory) {
    for (LONG count : {-1, INT_MIN, 400000000}) {
        // The same object calls Init again on each round. As the engine's only user it is not held
        // to the earlier state, so every new count reaches the server.
        InitWithCount(count);
        Array image = Array::Words(16, 3);
        Array orders = Array::Words(3, kUntouched);
        Array values(VT_R8, 16);
        LONG value = kUntouched;
        LONG result = kUntouched;
        // Unlike an unusable array, this failure is the HRESULT itself, and neither value nor
        // result is written.
        EXPECT_EQ(server_->ExtractOrders(image.get(), orders.address(), &value, &result), E_OUTOFMEMORY) << count;
        EXPECT_EQ(server_->GenerateSpectrum(0, orders.get(), orders.address(), &value, values.address(), 1, &result),
                  E_OUTOFMEMORY)
            << count;
        EXPECT_EQ(value, kUntouched);
        EXPECT_EQ(result, kUntouched);
    }
    EXPECT_EQ(fake().extractCalls, 0);
    EXPECT_EQ(fake().generateCalls, 0);
}

// Arrays the server must not use: the engine is not called, only result is written (with
// kResultUnusableArray), and no array is touched.
TEST_F(Bridge, UnusableArraysSkipTheEngine) {
    InitWithCount(4);  // 4 x 4 images, 12 words of orders and spectrum
    // Each short array is exactly one element below what is needed: 15 of 16 image words, 279 of
    // 280 entry words, 11 of 12 order words and 3 of 4 doubles. That pins the limits down to a
    // single element.
    Array image = Array::Words(16, 3);
    Array shortImage = Array::Words(15, 3);
    Array entries = Array::Words(280, kUntouched);
    Array shortEntries = Array::Words(279, kUntouched);
    Array orders = Array::Words(12, kUntouched);
    Array shortOrders = Array::Words(11, kUntouched);
    Array spectrum = Array::Words(12, kUntouched);
    Array values(VT_R8, 4);
    Array shortValues(VT_R8, 3);
    // Its address stands for an output parameter that exists but holds no array, a different case
    // from passing a null address.
    SAFEARRAY* none = nullptr;

    // The three helpers return the engine's or the server's code and check that value stays
    // unwritten when the array was refused. The check is conditional because the same helpers
    // serve the successful calls at the end, which do write value.
    const auto calibrate = [&](SAFEARRAY* img, SAFEARRAY** out) {
        LONG value = kUntouched;
        LONG result = kUntouched;
        EXPECT_EQ(server_->Calibrate(nullptr, 1, img, out, &value, &result), S_OK);
        if (result == kResultUnusableArray) {
            EXPECT_EQ(value, kUntouched);
        }
        return result;
    };
    const auto extract = [&](SAFEARRAY* img, SAFEARRAY** out) {
        LONG value = kUntouched;
        LONG result = kUntouched;
        EXPECT_EQ(server_->ExtractOrders(img, out, &value, &result), S_OK);
        if (result == kResultUnusableArray) {
            EXPECT_EQ(value, kUntouched);
        }
        return result;
    };
    const auto generate = [&](SAFEARRAY* in, SAFEARRAY** out, SAFEARRAY** doubles) {
        LONG value = kUntouched;
        LONG result = kUntouched;
        EXPECT_EQ(server_->GenerateSpectrum(0, in, out, &value, doubles, 1, &result), S_OK);
        if (result == kResultUnusableArray) {
            EXPECT_EQ(value, kUntouched);
        }
        return result;
    };

    TraceCapture trace;
    EXPECT_EQ(calibrate(image.get(), shortEntries.address()), kResultUnusableArray);
    EXPECT_EQ(calibrate(image.get(), &none), kResultUnusableArray);
    EXPECT_EQ(calibrate(image.get(), nullptr), kResultUnusableArray);
    EXPECT_EQ(calibrate(nullptr, entries.address()), kResultUnusableArray);
    EXPECT_EQ(calibrate(shortImage.get(), entries.address()), kResultUnusableArray);
    EXPECT_EQ(extract(image.get(), shortOrders.address()), kResultUnusableArray);
    EXPECT_EQ(extract(image.get(), &none), kResultUnusableArray);
    EXPECT_EQ(extract(nullptr, orders.address()), kResultUnusableArray);
    EXPECT_EQ(extract(shortImage.get(), orders.address()), kResultUnusableArray);
    EXPECT_EQ(generate(shortOrders.get(), spectrum.address(), values.address()), kResultUnusableArray);
    EXPECT_EQ(generate(nullptr, spectrum.address(), values.address()), kResultUnusableArray);
    EXPECT_EQ(generate(orders.get(), shortOrders.address(), values.address()), kResultUnusableArray);
    EXPECT_EQ(generate(orders.get(), spectrum.address(), shortValues.address()), kResultUnusableArray);
    EXPECT_EQ(generate(orders.get(), spectrum.address(), &none), kResultUnusableArray);

    // Must stand before the successful calls below, which raise these counters and overwrite the
    // arrays.
    EXPECT_EQ(fake().calibrateCalls + fake().extractCalls + fake().generateCalls, 0);
    for (const Array* array : {&entries, &shortEntries, &orders, &shortOrders, &spectrum}) {
        EXPECT_EQ(array->words()[0], kUntouched);
        // These arrays count upward from kUntouched, so word 10 is kUntouched + 10. Index 10 is
        // also the last word of the shortest array, shortOrders.
        EXPECT_EQ(array->words()[10], kUntouched + 10);
    }
    EXPECT_TRUE(ContainsRun(trace.Lines(), {"Enter ZantrelExtractOrders",
                                            "ZantrelExtractOrders() not called: an array is missing, too small or "
                                            "not lockable; result 20001"}))
        << trace.Text();

    // Arrays of exactly the size needed are used.
    EXPECT_EQ(calibrate(image.get(), entries.address()), 20002);
    EXPECT_EQ(extract(image.get(), orders.address()), 20002);
    EXPECT_EQ(generate(orders.get(), spectrum.address(), values.address()), 20002);
}

// IUnknown has to be answered with the same pointer as IZantrelServer, since COM clients compare
// IUnknown pointers to tell whether two interfaces belong to one object.
TEST_F(Bridge, QueryInterfaceAnswers) {
    const struct {
        const IID* iid;
        void* expected;
    } cases[] = {
        {&IID_IZantrelServer, server_->ZantrelServerInterface()},
        {&IID_IUnknown, server_->ZantrelServerInterface()},
        {&IID_IExternalConnection, server_->ExternalConnectionInterface()},
    };
    // The two interfaces must have different addresses, or the pointer comparison in the loop
    // could not tell a wrong answer from a right one.
    EXPECT_NE(static_cast<void*>(server_->ZantrelServerInterface()),
              static_cast<void*>(server_->ExternalConnectionInterface()));
    for (const auto& c : cases) {
        void* out = nullptr;
        TraceCapture trace;
        EXPECT_EQ(server_->QueryInterface(*c.iid, &out), S_OK);
        EXPECT_EQ(out, c.expected) << GuidName(*c.iid, true);
        EXPECT_EQ(trace.Lines(),
                  (std::vector<std::string>{"CZantrelServer::QueryInterface(" + GuidName(*c.iid, true) + ")",
                                            "-> The operation completed successfully."}));
        // A successful QueryInterface adds a reference that the caller owes back. The cast holds
        // for either interface because COM interfaces begin with the IUnknown methods.
        static_cast<IUnknown*>(out)->Release();
    }
    for (const IID* iid : {&IID_IClassFactory, &IID_IMarshal, &IID_IStdMarshalInfo}) {
        // Starts out non-null so that the check for null proves that a refused query clears the
        // pointer.
        void* out = reinterpret_cast<void*>(1);
        TraceCapture trace;
        EXPECT_EQ(server_->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(trace.Lines().back(), "-> no interface");
    }
    TraceCapture trace;
    EXPECT_EQ(server_->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(trace.Lines().back(), "-> bad ptr");
}

// Each thread feeds in its own number and expects only words derived from it. Thread 0 must see
// 7000 to 7191 and thread 1 14000 to 14191; the ranges do not overlap, so a result copied from
// another thread's call shows up as a failure.
TEST_F(Bridge, ConcurrentCallsReachTheEngineAndCopyTheirOwnResults) {
    InitWithCount(64);
    TraceCapture trace;
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    // One slot for each thread, written by that thread alone and read after the joins, so it needs
    // no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            IZantrelServer* api = server_->ZantrelServerInterface();
            api->AddRef();
            Array image = Array::Words(16, 1000 * (t + 1));
            // 64 elements of three words each make 192.
            Array orders = Array::Words(192, 0);
            Array spectrum = Array::Words(192, 0);
            Array values(VT_R8, 16);
            for (int round = 0; round < kRounds; ++round) {
                LONG value = 0;
                LONG result = 0;
                api->ExtractOrders(image.get(), orders.address(), &value, &result);
                // Reads the orders just extracted, so each spectrum word must be its order word
                // plus 1000.
                api->GenerateSpectrum(value, orders.get(), spectrum.address(), &value, values.address(), 1, &result);
                for (int i = 0; i < 192; ++i) {
                    const LONG expected = 7000 * (t + 1) + i;
                    if (orders.words()[i] != expected || spectrum.words()[i] != expected + 1000) ++failures[t];
                }
                if (result != 20002) ++failures[t];
            }
            api->Release();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    // 8 threads times 40 rounds make 320 calls of each kind. The fake's counters are atomic, so
    // none is lost when calls overlap.
    EXPECT_EQ(fake().extractCalls, kThreads * kRounds);
    EXPECT_EQ(fake().generateCalls, kThreads * kRounds);
}

// One spectrum of an object: ExtractOrders, then GenerateSpectrum on its orders, with an
// image whose first pixel is `pixel`.  The result of the last call made.
LONG Spectrum(CZantrelServer* object, LONG pixel, LONG count) {
    Array image = Array::Words(16, pixel);
    Array orders = Array::Words(static_cast<ULONG>(count) * 3, 0);
    Array spectrum = Array::Words(static_cast<ULONG>(count) * 3, 0);
    Array values(VT_R8, 16);
    LONG value = 0;
    LONG result = 0;
    object->ExtractOrders(image.get(), orders.address(), &value, &result);
    if (result != 20002) return result;
    object->GenerateSpectrum(value, orders.get(), spectrum.address(), &value, values.address(), 0, &result);
    return result;
}

// Sets the bound of the exclusive steps' wait for the lifetime of the object.
class ExclusiveWait {
public:
    explicit ExclusiveWait(const char* ms) { setenv("ZANTREL_SERVER_EXCLUSIVE_WAIT_MS", ms, 1); }
    ~ExclusiveWait() { unsetenv("ZANTREL_SERVER_EXCLUSIVE_WAIT_MS"); }
    ExclusiveWait(const ExclusiveWait&) = delete;
    ExclusiveWait& operator=(const ExclusiveWait&) = delete;
};

// An engine call that does not return: the steps that must run alone fail after their
// bounded wait with a trace line, while every other call goes on beside the stuck one,
// also while such a step waits; joining, leaving and releasing objects never wait.
TEST_F(Bridge, AHungCallKeepsOutOnlyTheExclusiveStepsAndThoseFailInTime) {
    const ExclusiveWait wait("300");
    InitWithCount(4);
    CZantrelServer* second = Joined();
    ASSERT_NE(second, nullptr);
    LONG count = 0;
    LONG result = 0;

    std::future<LONG> stuck =
        std::async(std::launch::async, [this] { return Spectrum(server_, kFakeEngineHoldPixel, 4); });
    while (fake().held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    TraceCapture trace;
    const auto start = std::chrono::steady_clock::now();
    std::future<LONG> save = std::async(std::launch::async, [second] {
        LONG r = 0;
        second->SaveCalibration(&r);
        return r;
    });
    // While the save waits, spectra go on.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Spectrum(second, 9, 4), 20002);
    EXPECT_EQ(save.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the spectra should have run while the save waited";
    EXPECT_EQ(save.get(), kResultEngineInUse);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(fake().saveCalls, 0);
    Array image = Array::Words(16, 2);
    Array entries = Array::Words(280, kUntouched);
    LONG lines = 0;
    EXPECT_EQ(second->Calibrate(nullptr, 0, image.get(), entries.address(), &lines, &result), S_OK);
    EXPECT_EQ(result, kResultEngineInUse);
    EXPECT_EQ(entries.words()[0], kUntouched);
    EXPECT_EQ(fake().calibrateCalls, 0);
    const std::vector<std::string> lines_ = trace.Lines();
    for (const char* function : {"ZantrelSaveCalibration", "ZantrelCalibrate"}) {
        EXPECT_NE(FindLine(lines_, std::string(function) +
                                       "() not called: other calls stayed in the engine for 300 ms; result 23001"),
                  -1)
            << trace.Text();
    }

    // Joining and releasing need no gate.
    CZantrelServer* third = new CZantrelServer();
    third->AddRef();
    EXPECT_EQ(third->Init(4, 4, nullptr, &count, &result), S_OK);
    EXPECT_EQ(result, 20002);
    third->Release();
    EXPECT_EQ(CZantrelServer::EngineUsers(), 2);
    // A user's Shutdown beside another user does not reach the engine and does not wait.
    EXPECT_EQ(second->Shutdown(&result), S_OK);
    EXPECT_EQ(result, 20002);
    second->Release();

    // The last user's Shutdown must reach the engine: it waits, then fails.
    result = 0;
    EXPECT_EQ(server_->Shutdown(&result), S_OK);
    EXPECT_EQ(result, kResultEngineInUse);
    EXPECT_EQ(fake().shutdownCalls, 0);

    fake().release = 1;
    EXPECT_EQ(stuck.get(), 20002);
    EXPECT_EQ(fake().mostBesideExclusive, 0);
}

// Saves and calibrations run alone, however many threads and objects ask at once, and
// every caller gets the engine's own answer.
TEST_F(Bridge, ConcurrentSavesAndCalibrationsRunAlone) {
    InitWithCount(4);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            for (int round = 0; round < 10; ++round) {
                LONG result = 0;
                if (t % 4 == 0) {
                    server_->SaveCalibration(&result);
                } else if (t % 4 == 1) {
                    Array image = Array::Words(16, 2);
                    Array entries = Array::Words(280, 0);
                    LONG lines = 0;
                    server_->Calibrate(nullptr, 0, image.get(), entries.address(), &lines, &result);
                } else {
                    result = Spectrum(server_, 3, 4);
                }
                if (result != 20002) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(fake().saveCalls, 20);
    EXPECT_EQ(fake().calibrateCalls, 20);
    EXPECT_EQ(fake().mostBesideExclusive, 1);
}

// One engine, one calibration: once another object has calibrated, an object's orders,
// spectra and saves are refused until it calibrates itself (or starts anew), so that no
// spectrum comes from a calibration it did not make or start with, nor from two at once.
TEST_F(Bridge, AnotherObjectsCalibrationRefusesSpectraUntilOwnCalibrate) {
    InitWithCount(4);
    CZantrelServer* second = Joined();
    ASSERT_NE(second, nullptr);
    LONG count = 0;
    LONG result = 0;
    auto calibrate = [](CZantrelServer* object) {
        Array image = Array::Words(16, 2);
        Array entries = Array::Words(280, 0);
        LONG lines = 0;
        LONG r = 0;
        object->Calibrate(nullptr, 0, image.get(), entries.address(), &lines, &r);
        return r;
    };
    EXPECT_EQ(Spectrum(second, 3, 4), 20002);
    EXPECT_EQ(calibrate(server_), 20002);
    TraceCapture trace;
    EXPECT_EQ(Spectrum(second, 3, 4), kResultEngineInUse);
    EXPECT_EQ(second->SaveCalibration(&result), S_OK);
    EXPECT_EQ(result, kResultEngineInUse);
    EXPECT_EQ(fake().saveCalls, 0);
    EXPECT_NE(FindLine(trace.Lines(),
                       "ZantrelExtractOrders() not called: another client calibrated the engine since "
                       "this client's Init or Calibrate; result 23001"),
              -1)
        << trace.Text();
    EXPECT_EQ(Spectrum(server_, 3, 4), 20002);

    // The second one calibrates: now the first one is refused.
    EXPECT_EQ(calibrate(second), 20002);
    EXPECT_EQ(Spectrum(second, 3, 4), 20002);
    EXPECT_EQ(Spectrum(server_, 3, 4), kResultEngineInUse);

    // Orders extracted before another object's calibration do not make a spectrum after it.
    EXPECT_EQ(calibrate(server_), 20002);
    Array image = Array::Words(16, 3);
    Array orders = Array::Words(12, 0);
    Array spectrum = Array::Words(12, kUntouched);
    Array values(VT_R8, 16);
    LONG value = 0;
    ASSERT_EQ(server_->ExtractOrders(image.get(), orders.address(), &value, &result), S_OK);
    ASSERT_EQ(result, 20002);
    EXPECT_EQ(calibrate(second), 20002);
    const int generated = fake().generateCalls;
    EXPECT_EQ(server_->GenerateSpectrum(value, orders.get(), spectrum.address(), &value, values.address(), 0, &result),
              S_OK);
    EXPECT_EQ(result, kResultEngineInUse);
    EXPECT_EQ(fake().generateCalls, generated);
    EXPECT_EQ(spectrum.words()[0], kUntouched);

    // An object that joins now starts with the engine's current calibration.
    CZantrelServer* third = new CZantrelServer();
    third->AddRef();
    ASSERT_EQ(third->Init(4, 4, nullptr, &count, &result), S_OK);
    EXPECT_EQ(Spectrum(third, 3, 4), 20002);
    third->Release();
    second->Release();
}

// The CreateInstance and final Release sequences with the real server object, on a
// server that holds no other lock.
TEST(ServerObjectLifetime, CreateInstanceAndFinalRelease) {
    // The server is handed pointers to the type library and the class record, so it is declared
    // last and destroyed first.
    COMTypeLib typeLib(OLESTR("IFZantrel.tlb"), &LIBID_IFZantrelLib);
    COMClassRecord<COMCls_ZantrelServer, CZantrelServer> record("ZantrelServer Class Object",
                                                                &CLSID_COMCls_ZantrelServer);
    COMServer server(&typeLib, &record);
    // Starts after the server is set up, so the capture holds only the lines of CreateInstance.
    TraceCapture trace;
    void* out = nullptr;
    ASSERT_EQ(record.GetClassObject()->CreateInstance(nullptr, IID_IZantrelServer, &out), S_OK);
    EXPECT_EQ(trace.Lines(), server_test::CreateInstanceTrace("{IID_IZantrelServer}", "NEW CZantrelServer",
                                                              {"CZantrelServer::QueryInterface({IID_IZantrelServer})",
                                                               "-> The operation completed successfully."}))
        << trace.Text();
    trace.Clear();
    // The client's reference is the only one left after CreateInstance, so a single Release brings
    // the count to 0 and deletes the object.
    EXPECT_EQ(static_cast<IZantrelServer*>(out)->Release(), 0u);
    EXPECT_EQ(trace.Lines(), server_test::FinalReleaseTrace("DEL CZantrelServer"));
}

}  // namespace
