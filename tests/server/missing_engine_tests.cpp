// A server object without a usable engine: built as two programs, one with no
// "IFZantrel.dll" beside it and one beside a scripted engine that lacks
// ZantrelSaveCalibration (ZANTREL_TEST_PARTIAL_ENGINE).  Either way the object is made and
// every method writes only its "Enter" line and touches nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZantrelServer.h"
#include "test_support.h"

using namespace zantrel_server;
using server_test::Array;
using server_test::BoxCapture;
using server_test::TraceCapture;

namespace {

// Fills every output before the calls, so a method that writes to one of them is noticed.
constexpr LONG kUntouched = 0x5A5A5A5A;

TEST(MissingEngine, ObjectIsMadeAndEveryMethodOnlyEnters) {
    // Both captures must exist before the object, because the engine is looked for during
    // construction and reports its failure there.
    BoxCapture boxes;
    TraceCapture trace;
    CZantrelServer* server = new CZantrelServer();
    // Gives the test a reference of its own, which the Release at the end gives back.
    server->AddRef();
    EXPECT_FALSE(CZantrelServer::EngineLoaded());

#ifdef ZANTREL_TEST_PARTIAL_ENGINE
    // The library was found but one function is missing, so the failure goes to the trace only and
    // no message box appears.
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"NEW ICOMObjectType", "ICOMObjectType::SetParent", "NEW CZantrelServer",
                                        "IFZantrel.dll lacks ZantrelSaveCalibration, the engine is not used"}));
#else
    const auto shown = boxes.Boxes();
    // Error 126 is the Windows code for a module that was not found. Two boxes are expected in
    // this order, and the trace says nothing about the engine.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].caption, "Zantrel Server");
    EXPECT_EQ(shown[0].text, "IFZantrel.dll not found, error 126");
    EXPECT_EQ(shown[0].type, static_cast<UINT>(MB_OK));
    EXPECT_EQ(shown[1].caption, "Zantrel Server");
    EXPECT_EQ(shown[1].text, "IFZantrel.dll still not found");
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"NEW ICOMObjectType", "ICOMObjectType::SetParent", "NEW CZantrelServer"}));
#endif

    trace.Clear();
    Array image = Array::Words(16, 1);
    Array entries = Array::Words(280, kUntouched);
    Array orders = Array::Words(12, kUntouched);
    Array values(VT_R8, 16);
    LONG a = kUntouched;
    LONG b = kUntouched;
    LONG c = kUntouched;
    // S_OK does not tell whether an engine did the work. The null arguments here and in Calibrate
    // are accepted too, since nothing looks at them.
    EXPECT_EQ(server->Init(1024, 1024, nullptr, &a, &b), S_OK);
    EXPECT_EQ(server->Shutdown(&a), S_OK);
    EXPECT_EQ(server->SaveCalibration(&a), S_OK);
    EXPECT_EQ(server->Calibrate(nullptr, 1, image.get(), entries.address(), &a, &b), S_OK);
    EXPECT_EQ(server->ExtractOrders(image.get(), orders.address(), &a, &b), S_OK);
    EXPECT_EQ(server->GenerateSpectrum(1, orders.get(), orders.address(), &a, values.address(), 1, &c), S_OK);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"Enter ZantrelInit", "Enter ZantrelShutdown",
                                                       "Enter ZantrelSaveCalibration", "Enter ZantrelCalibrate",
                                                       "Enter ZantrelExtractOrders", "Enter ZantrelGenerateSpectrum"}));
    // All six calls were given a, so one check at the end covers them all; b went to three of them
    // and c only to GenerateSpectrum.
    EXPECT_EQ(a, kUntouched);
    EXPECT_EQ(b, kUntouched);
    EXPECT_EQ(c, kUntouched);
    EXPECT_EQ(entries.words()[0], kUntouched);
    EXPECT_EQ(orders.words()[0], kUntouched);
    server->Release();
}

}  // namespace
