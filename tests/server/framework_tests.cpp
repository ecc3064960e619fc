// The COM object framework on a real COMServer: class object answers, the CreateInstance
// and final Release sequences, the server lock, external connections and the stop signal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>

#include "COMFramework.h"
#include "COMServer.h"
#include "IFZantrel.h"
#include "Trace.h"
#include "test_support.h"

using namespace zantrel_server;
using server_test::ContainsRun;
using server_test::Joined;
using server_test::TraceCapture;

namespace {

// Counts the TestObjects now alive, so a test can tell a destroyed object from one whose reference
// count merely reached 0. StrongConnectionCountsInTheReferenceCount depends on that difference: it
// sees a count of 0 while one object is still alive.
std::atomic<int> g_alive{0};

// A served object that offers only IUnknown.
class TestObject : public ICOMObjectType {
public:
    TestObject() {
        Trace("NEW TestObject");
        ++g_alive;
    }
    ~TestObject() override {
        Trace("DEL TestObject");
        --g_alive;
    }
    // Anything but IID_IUnknown is refused with *ppv cleared, and that refusal is what drives the
    // E_NOINTERFACE path of CreateInstance below. The trace line comes first, so a refused request
    // shows in the trace as well.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        Trace("TestObject::QueryInterface(", GuidName(riid, true), ")");
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // This reference belongs to the caller who receives the pointer. After a successful
        // CreateInstance it is the only one left, which is why Create hands out an object with a
        // count of 1.
        AddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    }
    LONG Count() const { return refCount_; }
};

// Makes CreateInstance fail after it has already taken the server lock, so the test can see that
// the lock is given back on that path.
class NullFactory final : public ICOMObjectFactory {
public:
    ICOMObjectType* Create() override { return nullptr; }
};

// Google Test builds a new fixture for each test, so the class object starts with its own factory
// in place and no locks from the test before.
class Framework : public ::testing::Test {
protected:
    Framework()
        : typeLib_(OLESTR("IFZantrel.tlb"), &LIBID_IFZantrelLib),
          record_("Test Class Object", &kClsidZantrelServer),
          server_(&typeLib_, &record_) {}

    ICOMClassType* classObject() { return record_.GetClassObject(); }

    // Creates a TestObject through the class object; the caller owns one reference.
    TestObject* Create() {
        // QueryInterface stored an IUnknown pointer in this void*, so the way back must go through
        // IUnknown first. A direct cast from void* to TestObject* would skip the adjustment
        // between base and derived address, if there is one.
        void* object = nullptr;
        EXPECT_EQ(classObject()->CreateInstance(nullptr, IID_IUnknown, &object), S_OK);
        return static_cast<TestObject*>(static_cast<IUnknown*>(object));
    }

    // The order of these members matters: server_ is built from the addresses of the other two, so
    // it is constructed last and destroyed first.
    COMTypeLib typeLib_;
    COMClassRecord<COMCls_ZantrelServer, TestObject> record_;
    COMServer server_;
};

TEST_F(Framework, ClassObjectQueryInterface) {
    ICOMClassType* cls = classObject();
    // The exact pointers are compared, not just the results. IUnknown and IClassFactory must give
    // the same address, while IExternalConnection is a separate interface of the same class object
    // with an address of its own.
    const struct {
        const IID* iid;
        void* expected;
    } cases[] = {
        {&IID_IUnknown, cls->ClassFactoryInterface()},
        {&IID_IClassFactory, cls->ClassFactoryInterface()},
        {&IID_IExternalConnection, cls->ExternalConnectionInterface()},
    };
    for (const auto& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(cls->QueryInterface(*c.iid, &out), S_OK);
        EXPECT_EQ(out, c.expected) << GuidName(*c.iid, true);
    }
    EXPECT_NE(static_cast<void*>(cls->ClassFactoryInterface()), static_cast<void*>(cls->ExternalConnectionInterface()));

    TraceCapture trace;
    // Starts as a non-null value, so the check for nullptr proves that the refused call cleared
    // it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(cls->QueryInterface(IID_IMarshal, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"ICOMClassType::QueryInterface({IID_IMarshal})", "-> no interface"}));
    EXPECT_EQ(cls->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    trace.Clear();
    // The reference taken here needs no matching Release, because AddRef on a class object has no
    // effect, as the expected trace says.
    cls->QueryInterface(IID_IClassFactory, &out);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"ICOMClassType::QueryInterface({IID_IClassFactory})",
                                                       "+++ ICOMClassType (no effect)", "-> ok"}));
}

TEST_F(Framework, ClassObjectIsNotReferenceCounted) {
    ICOMClassType* cls = classObject();
    // Five rounds make ten AddRef calls and the seven rounds below make fourteen Release calls.
    // Real counting would drop below zero; the class object keeps answering 2 and 1 through both
    // of its interfaces and stays usable.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cls->AddRef(), 2u);
        EXPECT_EQ(cls->ExternalConnectionInterface()->AddRef(), 2u);
    }
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(cls->Release(), 1u);
        EXPECT_EQ(cls->ExternalConnectionInterface()->Release(), 1u);
    }
}

TEST_F(Framework, CreateInstanceAndFinalReleaseSequences) {
    TraceCapture trace;
    TestObject* object = Create();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(trace.Lines(), server_test::CreateInstanceTrace("{IID_IUnknown}", "NEW TestObject",
                                                              {"TestObject::QueryInterface({IID_IUnknown})"}));
    // One reference is left although both the creation and QueryInterface were involved, so the
    // caller's single Release below has to be the final one.
    EXPECT_EQ(object->Count(), 1);

    trace.Clear();
    // Takes the count from 1 to 0 and destroys the object, so the pointer must not be used after
    // this line.
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(trace.Lines(), server_test::FinalReleaseTrace("DEL TestObject"));
    EXPECT_EQ(g_alive, 0);
}

TEST_F(Framework, CreateInstanceRefusals) {
    ICOMClassType* cls = classObject();
    void* out = nullptr;
    {
        TraceCapture trace;
        // Aggregation is refused for a non-null outer object whatever it is, so the class object's
        // own factory pointer serves. The expected trace has no lock lines: the refusal comes
        // before the server lock is taken.
        IUnknown* outer = cls->ClassFactoryInterface();
        EXPECT_EQ(cls->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(trace.Lines(),
                  (std::vector<std::string>{"ICOMClassType::CreateInstance({IID_IUnknown})", "-> no aggr"}));
    }
    {
        // An interface the object does not offer: the new object is destroyed at once and
        // the lock count returns to 0.
        TraceCapture trace;
        EXPECT_EQ(cls->CreateInstance(nullptr, IID_IZantrelServer, &out), E_NOINTERFACE);
        EXPECT_EQ(g_alive, 0);
        const auto lines = trace.Lines();
        // CreateInstance gives up its own reference, which is the last one because QueryInterface
        // added none. The whole final release sequence therefore has to appear between that line
        // and the error text.
        std::vector<std::string> expected = {"    release a reference"};
        for (const std::string& line : server_test::FinalReleaseTrace("DEL TestObject")) expected.push_back(line);
        expected.push_back("create instance -> No such interface supported");
        EXPECT_TRUE(ContainsRun(lines, expected)) << Joined(lines);
    }
    {
        // A factory that yields nothing.
        NullFactory nothing;
        // The class object works with a pointer to this local factory, so it is replaced by
        // nullptr before the block ends and the factory goes away.
        cls->SetFactory(&nothing);
        TraceCapture trace;
        EXPECT_EQ(cls->CreateInstance(nullptr, IID_IUnknown, &out), E_OUTOFMEMORY);
        // The lock goes from 0 to 1 before the factory is asked and back to 0 on failure, which
        // also raises the stop signal. The "...created" line appears even for a null result, since
        // the result is tested only afterwards.
        EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"ICOMClassType::CreateInstance({IID_IUnknown})",
                                                           "    entering lock", ">>> lock enter (now 1)",
                                                           "    creating item from factory...", "    ...created",
                                                           "-> no memory", "<<< lock leave (now 0)", "... stop now!"}));
        cls->SetFactory(nullptr);
        EXPECT_EQ(cls->CreateInstance(nullptr, IID_IUnknown, &out), E_OUTOFMEMORY);
    }
    {
        // A class object without a parent refuses everything that needs the lock.
        COMCls_ZantrelServer orphan;
        // Capturing starts after the orphan is built, so the trace holds nothing from its
        // construction.
        TraceCapture trace;
        EXPECT_EQ(orphan.CreateInstance(nullptr, IID_IUnknown, &out), E_ABORT);
        EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"ICOMClassType::CreateInstance({IID_IUnknown})",
                                                           "    null storage pointer"}));
        trace.Clear();
        EXPECT_EQ(orphan.LockServer(TRUE), E_ABORT);
        // The connection methods return a DWORD, so the failure code arrives as an unsigned value
        // and E_ABORT has to be cast before comparing.
        EXPECT_EQ(orphan.AddConnection(EXTCONN_STRONG, 0), static_cast<DWORD>(E_ABORT));
        EXPECT_EQ(orphan.ReleaseConnection(EXTCONN_STRONG, 0, TRUE), static_cast<DWORD>(E_ABORT));
        // Only LockServer leaves a line here; the two connection calls are refused without writing
        // one.
        EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"*** ICOMClassType::LockServer(1)"}));
    }
}

TEST_F(Framework, LockServerAndStrongConnectionsHoldTheServerLock) {
    ICOMClassType* cls = classObject();
    TraceCapture trace;
    EXPECT_EQ(cls->LockServer(TRUE), S_OK);
    EXPECT_EQ(cls->AddConnection(EXTCONN_STRONG, 0), static_cast<DWORD>(S_OK));
    EXPECT_EQ(cls->AddConnection(EXTCONN_WEAK, 0), static_cast<DWORD>(S_OK));
    // LockServer makes the lock count 1 and the strong connection makes it 2. The weak connection
    // adds nothing, so releasing it below leaves the count at 2 as well.
    EXPECT_EQ(cls->LockCount(), 2);
    EXPECT_EQ(cls->ReleaseConnection(EXTCONN_WEAK, 0, FALSE), static_cast<DWORD>(S_OK));
    EXPECT_EQ(cls->ReleaseConnection(EXTCONN_STRONG, 0, FALSE), static_cast<DWORD>(S_OK));
    EXPECT_EQ(cls->LockServer(FALSE), S_OK);
    EXPECT_EQ(cls->LockCount(), 0);
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"*** ICOMClassType::LockServer(1)", ">>> lock enter (now 1)", "add connection",
                                        ">>> lock enter (now 2)", "add connection", "del connection", "del connection",
                                        "<<< lock leave (now 1)", "*** ICOMClassType::LockServer(0)",
                                        "<<< lock leave (now 0)", "... stop now!"}));
}

TEST_F(Framework, StrongConnectionCountsInTheReferenceCount) {
    TestObject* object = Create();
    ASSERT_NE(object, nullptr);
    // The object was created before capturing began and already holds one lock, so the first lock
    // line in this trace says "now 2".
    TraceCapture trace;
    // A strong connection raises two counts at once: the object's references from 1 to 2 and the
    // server lock from 1 to 2. The weak one that follows changes neither.
    EXPECT_EQ(object->AddConnection(EXTCONN_STRONG, 0), static_cast<DWORD>(S_OK));
    EXPECT_EQ(object->Count(), 2);
    EXPECT_EQ(object->AddConnection(EXTCONN_WEAK, 0), static_cast<DWORD>(S_OK));
    EXPECT_EQ(object->Count(), 2);
    EXPECT_EQ(object->Release(), 1u);
    // The connection's release takes the count to 0 without destroying the object.
    EXPECT_EQ(object->ReleaseConnection(EXTCONN_STRONG, 0, FALSE), static_cast<DWORD>(S_OK));
    EXPECT_EQ(object->Count(), 0);
    EXPECT_EQ(g_alive, 1);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"ICOMObjectType::AddConnection", ">>> lock enter (now 2)",
                                                       "ICOMObjectType::AddConnection", "ICOMObjectType::ref-- (now 1)",
                                                       "ICOMObjectType::ReleaseConnection", "<<< lock leave (now 1)"}));
    // Only Release destroys an object whose count reaches 0. Taking the count from 0 to 1 and back
    // again therefore ends the object here and gives back its server lock.
    EXPECT_EQ(object->AddRef(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(g_alive, 0);
}

TEST_F(Framework, RunEndsWhenTheLastLockGoes) {
    // The class object is registered for activation: in an endpoint folder of this test.
    server_test::TempFolder endpoints;
    // Has to be set before Run, which registers the class object. The variable belongs to the
    // whole process, so it is removed again at the end of the test.
    setenv("ZWIN_COM_ENDPOINT_DIR", endpoints.Path().c_str(), 1);
    TraceCapture trace;
    // Run blocks this thread (which is in the apartment); a second thread takes and gives
    // back one lock once the wait has begun, and the Unlock to 0 ends the wait.
    std::thread client([this, &trace] {
        // After five seconds the lock is taken and released even if the awaited line never came,
        // so this thread ends in any case and join cannot block for good.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (trace.Text().find("... wait for signal") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The count goes from 0 to 1 and back to 0. Taking a lock does not end the wait; reaching
        // 0 does.
        classObject()->LockServer(TRUE);
        classObject()->LockServer(FALSE);
    });
    EXPECT_EQ(server_.Run(), 0);
    client.join();
    const auto lines = server_test::WithoutClassObjectReferences(trace.Lines());
    EXPECT_TRUE(ContainsRun(
        lines, {"start_up()", "creating class object", "coregister", "registered class object", "... wait for signal"}))
        << Joined(lines);
    // Checked apart from the lines around it, because this line comes from the client thread and
    // its place among the lines that Run writes is not fixed.
    EXPECT_TRUE(ContainsRun(lines, {"... stop now!"})) << Joined(lines);
    EXPECT_TRUE(ContainsRun(lines, {"!!! done waiting", "tear_down()", "corevoke", "revoked class object"}))
        << Joined(lines);
    unsetenv("ZWIN_COM_ENDPOINT_DIR");
}

}  // namespace
