// The message decoder read as hostile input: valid messages of every IZantrelServer
// method, then thousands of deterministic mutations of them (bit flips, truncations,
// extensions, overwritten lengths and counts).  Every mutation must decode or be refused
// cleanly; the sanitizer build checks that nothing is read or allocated out of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "IFZantrel.h"
#include "com/wire.h"
#include "com_test_support.h"

namespace {

using zwin::com::wire::Reader;
using zwin::com::wire::StubFrame;
using zwin::com::wire::Writer;
using zwin::oleauto::Library;

// EXPECT is used because ASSERT cannot return from a function with a result. Callers therefore
// check the pointer themselves before using it.
std::shared_ptr<const Library> LoadContract() {
    std::shared_ptr<const Library> lib;
    EXPECT_EQ(zwin::oleauto::LoadLibraryFile(std::string(ZANTREL_TEST_BIN_DIR) + "/IFZantrel.tlb", &lib), S_OK);
    return lib;
}

// Joins the pieces of a message into one block without the header, which is the first piece. The
// kind passed to Pieces does not matter here, so the same helper serves requests and replies.
std::vector<uint8_t> Flatten(const Writer& w) {
    uint8_t header[zwin::com::wire::kHeaderSize];
    std::vector<uint8_t> out;
    bool first = true;
    for (const iovec& piece : w.Pieces(zwin::com::wire::Kind::Call, header)) {
        if (!first)
            out.insert(out.end(), static_cast<uint8_t*>(piece.iov_base),
                       static_cast<uint8_t*>(piece.iov_base) + piece.iov_len);
        first = false;
    }
    return out;
}

// A client frame for each method with real arguments, and its encoded inputs.
struct Sample {
    // Position in the interface's method table. IUnknown takes 0 to 2, so the interface's own
    // methods start at 3.
    unsigned slot;
    std::vector<uint8_t> inputs;
};

// Owns one set of client-side arguments and the requests encoded from them. The frames hold
// addresses of this object's own members, so it must stay where it was built and must not be
// copied.
class Arguments {
public:
    explicit Arguments(const std::shared_ptr<const Library>& lib) {
        const auto* itf = lib->Interface(IID_IZantrelServer);
        IRecordInfo* calibrationInfo = zwin::oleauto::NewRecordInfo(lib, lib->Record(GUID_CalibrationEntry));
        IRecordInfo* spectrumInfo = zwin::oleauto::NewRecordInfo(lib, lib->Record(GUID_SpectrumEntry));
        image = SafeArrayCreateVector(VT_I4, 0, 3000);
        entries = SafeArrayCreateVectorEx(VT_RECORD, 0, 20, calibrationInfo);
        orders = SafeArrayCreateVectorEx(VT_RECORD, 0, 7, spectrumInfo);
        spectrum = SafeArrayCreateVectorEx(VT_RECORD, 0, 7, spectrumInfo);
        doubles = SafeArrayCreateVector(VT_R8, 0, 16);
        // The arrays hold their own references to the record descriptions, so the local ones can
        // go.
        calibrationInfo->Release();
        spectrumInfo->Release();
        for (LONG i = 0; i < 3000; ++i) static_cast<LONG*>(image->pvData)[i] = i * 7;
        text = SysAllocString(OLESTR("C:\\instrument\\config.txt"));
        // One row per method, slots 3 to 8 in order, and in each row the address of every
        // argument. An argument that is itself a pointer needs a variable of its own, so the row
        // holds &pCount and not &count. Unused places at the end are null.
        void* built[6][7] = {
            {&width, &height, &text, &pCount, &pResult},
            {&pResult},
            {&pResult},
            {&text, &value, &image, &pEntries, &pCount, &pResult},
            {&image, &pOrders, &pCount, &pResult},
            {&value, &orders, &pSpectrum, &pCount, &pDoubles, &value, &pResult},
        };
        for (unsigned slot = 3; slot <= 8; ++slot) {
            Writer w;
            EXPECT_EQ(zwin::com::wire::EncodeInputs(*itf->Method(slot), built[slot - 3], w), S_OK);
            samples.push_back(Sample{slot, Flatten(w)});
            // Kept for decoding replies, which writes through these addresses into the members.
            // Row and sample share the index slot - 3.
            std::memcpy(frames[slot - 3], built[slot - 3], sizeof built[0]);
        }
    }
    // Destroys the arrays the members point to now, which may be ones that a decoded reply put in
    // place of the originals.
    ~Arguments() {
        for (SAFEARRAY* sa : {image, entries, orders, spectrum, doubles}) SafeArrayDestroy(sa);
        SysFreeString(text);
    }

    LONG width = 1024, height = 1024, value = 5, count = 0, result = 0;
    LONG* pCount = &count;
    LONG* pResult = &result;
    BSTR text;
    SAFEARRAY *image, *entries, *orders, *spectrum, *doubles;
    // In/out arrays are passed as SAFEARRAY**, so that the callee can replace the array and the
    // change reaches the member.
    SAFEARRAY** pEntries = &entries;
    SAFEARRAY** pOrders = &orders;
    SAFEARRAY** pSpectrum = &spectrum;
    SAFEARRAY** pDoubles = &doubles;
    std::vector<Sample> samples;
    void* frames[6][7];
};

// Applies one random change in place. The seeds are fixed, so a failing round comes back on the
// next run. An empty message is allowed in every case, since an earlier truncation may have left
// nothing.
void Mutate(std::mt19937& rng, std::vector<uint8_t>& m) {
    switch (rng() % 6) {
        case 0:  // flip bits
            for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n && !m.empty(); ++i)
                m[rng() % m.size()] ^= 1u << (rng() % 8);
            break;
        case 1:  // truncate
            // The new size is 0 to size - 1, so a message that is not empty gets shorter by at
            // least one byte.
            m.resize(m.empty() ? 0 : rng() % m.size());
            break;
        case 2:  // extend
            for (int i = 0, n = 1 + static_cast<int>(rng() % 16); i < n; ++i) m.push_back(static_cast<uint8_t>(rng()));
            break;
        case 3:  // a large 32-bit count or length somewhere
            if (m.size() >= 4) {
                // Either within 16 of the 32-bit maximum, or from 0x40000000 up, where multiplying
                // by a 4-byte element size wraps in 32 bits: 0x40000001 * 4 becomes 4.
                const uint32_t v = (rng() % 2) ? 0xFFFFFFFFu - rng() % 16 : 0x40000000u + rng() % 4096;
                // The offset leaves room for four bytes: a 10-byte message allows 0 to 6. It may
                // be unaligned, hence memcpy.
                std::memcpy(&m[rng() % (m.size() - 3)], &v, 4);
            }
            break;
        case 4:  // a small value somewhere (dims, vt, presence)
            if (!m.empty()) m[rng() % m.size()] = static_cast<uint8_t>(rng() % 40);
            break;
        default:  // random bytes
            // Replaces about one byte in eight.
            for (auto& b : m) b = (rng() % 8 == 0) ? static_cast<uint8_t>(rng()) : b;
            break;
    }
}

// Baseline for the mutation tests: if the untouched samples failed to decode, refusals there would
// prove nothing.
TEST(WireFuzz, ValidInputsDecodeExactly) {
    auto lib = LoadContract();
    ASSERT_TRUE(lib);
    Arguments args(lib);
    const auto* itf = lib->Interface(IID_IZantrelServer);
    for (const Sample& s : args.samples) {
        StubFrame frame(*itf->Method(s.slot), lib);
        Reader r(s.inputs.data(), s.inputs.size());
        EXPECT_EQ(frame.DecodeInputs(r), S_OK) << s.slot;
    }
}

TEST(WireFuzz, MutatedRequestsAreRefusedCleanly) {
    auto lib = LoadContract();
    ASSERT_TRUE(lib);
    Arguments args(lib);
    const auto* itf = lib->Interface(IID_IZantrelServer);
    std::mt19937 rng(20240601);
    int refused = 0;
    for (int round = 0; round < 6000; ++round) {
        // Takes the six samples in turn, so each method gets 1000 of the 6000 rounds.
        const Sample& s = args.samples[static_cast<size_t>(round) % args.samples.size()];
        // A fresh copy each round keeps mutations from piling up. It is declared before the frame
        // and so outlives it, which matters because decoded arrays can point into the message.
        std::vector<uint8_t> m = s.inputs;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) Mutate(rng, m);
        StubFrame frame(*itf->Method(s.slot), lib);
        Reader r(m.data(), m.size());
        const HRESULT hr = frame.DecodeInputs(r);
        // Success is allowed too, since a change that hits only data, such as a pixel, leaves a
        // well-formed message.
        EXPECT_TRUE(hr == S_OK || hr == RPC_E_INVALID_DATA || hr == E_OUTOFMEMORY) << std::hex << hr;
        refused += FAILED(hr);
    }
    // Shows that the mutations do reach the decoder's checks; a decoder that accepted everything
    // would pass the loop above.
    EXPECT_GT(refused, 1000);
}

// Replies decoded into the client's frame: in/out arrays keep their size or are replaced,
// never overrun.
TEST(WireFuzz, MutatedRepliesAreRefusedCleanly) {
    auto lib = LoadContract();
    ASSERT_TRUE(lib);
    Arguments args(lib);
    const auto* itf = lib->Interface(IID_IZantrelServer);
    // Genuine replies: a server frame decoded from each request, encoded back.
    std::vector<std::vector<uint8_t>> replies;
    for (const Sample& s : args.samples) {
        StubFrame frame(*itf->Method(s.slot), lib);
        Reader r(s.inputs.data(), s.inputs.size());
        EXPECT_EQ(frame.DecodeInputs(r), S_OK);
        Writer w;
        // No method has run, so the reply carries the outputs just as decoding the request left
        // them.
        frame.EncodeOutputs(w);
        replies.push_back(Flatten(w));
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        const size_t k = static_cast<size_t>(round) % replies.size();
        std::vector<uint8_t> m = replies[k];
        // The first pass over the replies goes unmutated and must decode, as checked below.
        if (round >= static_cast<int>(replies.size())) Mutate(rng, m);
        Reader r(m.data(), m.size());
        // The same client arguments serve all rounds, so each reply meets whatever arrays the one
        // before it left behind.
        const HRESULT hr = zwin::com::wire::DecodeOutputs(*itf->Method(args.samples[k].slot), lib, r, args.frames[k]);
        EXPECT_TRUE(hr == S_OK || hr == RPC_E_INVALID_DATA || hr == E_OUTOFMEMORY) << std::hex << hr;
        if (round < static_cast<int>(replies.size())) {
            EXPECT_EQ(hr, S_OK);
        }
        // The arguments stay usable whatever came back.
        for (SAFEARRAY** sa : {args.pEntries, args.pOrders, args.pSpectrum, args.pDoubles}) {
            // A reply may leave an array pointer null, but an array that is present must have
            // data.
            if (*sa == nullptr) continue;
            EXPECT_NE((*sa)->pvData, nullptr);
        }
    }
}

// An [in, out] array is worked on where it lies in the request, and what the method leaves
// there (or an array it puts in its place) reaches the client's array.
TEST(WireFuzz, InOutArraysGoBackFromTheRequestOrAsTheMethodReplacedThem) {
    auto lib = LoadContract();
    ASSERT_TRUE(lib);
    Arguments args(lib);
    const auto* itf = lib->Interface(IID_IZantrelServer);
    const zwin::oleauto::MethodDesc* method = itf->Method(7);  // ExtractOrders(image, [in, out] orders, ...)
    SAFEARRAY* const clientOrders = args.orders;
    enum class Method { Fills, Replaces, Reallocates };
    // Fills has to come first: it expects the client's original array of seven, which the other
    // two cases replace with one of three.
    for (const Method m : {Method::Fills, Method::Reallocates, Method::Replaces}) {
        const bool replace = m != Method::Fills;
        std::vector<uint8_t> request = args.samples[4].inputs;
        ASSERT_EQ(args.samples[4].slot, 7u);
        std::vector<uint8_t> reply;
        {
            StubFrame frame(*method, lib);
            Reader r(request.data(), request.size());
            ASSERT_EQ(frame.DecodeInputs(r), S_OK);
            // Entry 1 of the frame is the address of the orders argument, itself a SAFEARRAY**, so
            // one dereference gives the pointer the method would receive.
            SAFEARRAY** orders = *static_cast<SAFEARRAY***>(frame.frame()[1]);
            ASSERT_NE(*orders, nullptr);
            const auto* data = static_cast<const uint8_t*>((*orders)->pvData);
            // Seven orders of three 4-byte words, 84 bytes, must lie wholly inside the request
            // buffer.
            EXPECT_TRUE(data >= request.data() && data + 7 * 12 <= request.data() + request.size());
            if (m == Method::Reallocates) {
                // The method gives the array it got new data of another size.
                ASSERT_EQ(SafeArrayDestroyData(*orders), S_OK);
                (*orders)->rgsabound[0].cElements = 3;
                ASSERT_EQ(SafeArrayAllocData(*orders), S_OK);
            } else if (m == Method::Replaces) {
                // The method frees the array it got and makes one of another size.
                IRecordInfo* info = nullptr;
                // Returns a reference of its own, so the description survives the destruction of
                // the array and can be used for the new one.
                ASSERT_EQ(SafeArrayGetRecordInfo(*orders, &info), S_OK);
                ASSERT_EQ(SafeArrayDestroy(*orders), S_OK);
                *orders = SafeArrayCreateVectorEx(VT_RECORD, 0, 3, info);
                info->Release();
                ASSERT_NE(*orders, nullptr);
            }
            LONG* words = static_cast<LONG*>((*orders)->pvData);
            // Numbers the words from 100: seven orders give 100 to 120, three give 100 to 108.
            for (ULONG i = 0; i < (*orders)->rgsabound[0].cElements * 3; ++i) words[i] = static_cast<LONG>(100 + i);
            Writer w;
            frame.EncodeOutputs(w);
            // Copies the reply out while the frame and its arrays still exist.
            reply = Flatten(w);
        }  // the frame goes; ASan checks that new data is freed and the message is not
        Reader r(reply.data(), reply.size());
        // Index 4 is slot 7, so this writes through pOrders into args.orders.
        ASSERT_EQ(zwin::com::wire::DecodeOutputs(*method, lib, r, args.frames[4]), S_OK);
        ASSERT_NE(args.orders, nullptr);
        const ULONG n = replace ? 3 : 7;
        ASSERT_EQ(args.orders->rgsabound[0].cElements, n);
        if (!replace) {
            EXPECT_EQ(args.orders, clientOrders);  // same shape: filled in place
        }
        const LONG* words = static_cast<const LONG*>(args.orders->pvData);
        for (ULONG i = 0; i < n * 3; ++i) EXPECT_EQ(words[i], static_cast<LONG>(100 + i)) << i;
    }
}

TEST(WireFuzz, HeadersAreChecked) {
    std::mt19937 rng(3);
    uint8_t header[zwin::com::wire::kHeaderSize];
    zwin::com::wire::Kind kind;
    uint32_t length = 0;
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // Odd rounds carry the right magic, and two rounds in three have a zero last word. Both
        // hold in about a third of the rounds; purely random words would hardly ever get past the
        // magic.
        const uint32_t words[4] = {round % 2 ? zwin::com::wire::kMagic : static_cast<uint32_t>(rng()),
                                   static_cast<uint32_t>(rng() % 8), static_cast<uint32_t>(rng()),
                                   round % 3 ? 0u : static_cast<uint32_t>(rng())};
        // Copies kHeaderSize bytes, which must not exceed the 16 bytes of words.
        std::memcpy(header, words, sizeof header);
        if (zwin::com::wire::ParseHeader(header, &kind, &length)) {
            ++accepted;
            EXPECT_LE(length, zwin::com::wire::kMaxMessage);
        }
    }
    // Without an accepted header the length limit above would not have been tested at all.
    EXPECT_GT(accepted, 0);
}

}  // namespace
