// zantrel_indi_blob_client: a small INDI client on libindi's client library that receives
// the spectrograph's BLOBs, for the tests and the benchmark.
//
//   zantrel_indi_blob_client (--port <p> | --socket <path>) --out <folder> [--spectra <n>]
//                            [--expose <seconds>] [--abandon] [--timeout <seconds>]
//                            [--device <name>] [--pause <milliseconds>] [--nodelay]
//
// It connects to indiserver on 127.0.0.1 (or through the server's local socket, indiserver's
// -u path, where BLOBs come as shared memory instead of base64), asks for the BLOBs of the
// device and of its spectrum device ("<device> Spectrum")
// and prints "listening" once the server has taken that request in.  It then waits for n
// spectra (default 1): the ZANTREL_SPECTRUM BLOB and the frame (CCD1) of each exposure, saved
// as spectrum-<i>.fits and frame-<i>.fits in the folder, one line "spectrum <i> <bytes>" per
// spectrum, or with --expose "spectrum <i> <bytes> <milliseconds> <busy milliseconds> <SDK
// milliseconds>".  With --expose it starts each exposure itself (CCD_EXPOSURE) and measures
// from the request to the spectrum BLOB's arrival, and to CCD_EXPOSURE turning Busy (-1 when
// that was not seen); the last is the driver's own time in the SDK for that exposure
// (ZANTREL_SPECTRUM_INFO.SDK_MS, -1 when it did not come).
// --nodelay turns Nagle's algorithm off on the TCP connection to the server, as a client that
// cares for latency does: libindi's client writes a request in several pieces, and the
// second waits for the server's delayed acknowledgement (some 40 ms) otherwise.
// --pause waits that long after each frame before the next exposure, so that no transfer of
// the last one is still under way.  --abandon starts one exposure and disconnects at once.  Exit
// code 0 when every BLOB came, 1 on a timeout or a failed exposure, 2 on a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <baseclient.h>
#include <basedevice.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Blob {
    std::string property;
    std::vector<char> bytes;
    Clock::time_point arrived;
};

class Client : public INDI::BaseClient {
public:
    explicit Client(std::string device) : device_(std::move(device)) {}

    void updateProperty(INDI::Property property) override {
        const Clock::time_point now = Clock::now();  // before the copies below
        std::lock_guard<std::mutex> guard(lock_);
        if (property.getType() == INDI_BLOB && property.isNameMatch("ZANTREL_SPECTRUM") &&
            property.getState() == IPS_ALERT) {
            failed_ = true;
        }
        if (property.getType() == INDI_NUMBER && property.isNameMatch("CCD_EXPOSURE")) {
            if (property.getState() == IPS_ALERT) failed_ = true;
            if (property.getState() == IPS_BUSY && busy_at_ == Clock::time_point{}) busy_at_ = now;
        }
        if (property.getType() == INDI_NUMBER && property.isNameMatch("ZANTREL_SPECTRUM_INFO") &&
            property.getState() == IPS_OK) {
            if (auto* sdk = property.getNumber()->findWidgetByName("SDK_MS")) sdk_ms_ = sdk->getValue();
        }
        if (property.getType() == INDI_BLOB && property.getState() == IPS_OK) {
            auto* blob = property.getBLOB();
            for (auto& element : *blob) {
                if (element.getBlobLen() <= 0) continue;
                const char* data = static_cast<const char*>(element.getBlob());
                blobs_.push_back({property.getName(), std::vector<char>(data, data + element.getBlobLen()), now});
            }
        }
        changed_.notify_all();
    }
    void newProperty(INDI::Property property) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (property.isNameMatch("CCD_EXPOSURE")) have_exposure_ = true;
        changed_.notify_all();
    }
    void newPingReply(std::string) override {
        std::lock_guard<std::mutex> guard(lock_);
        pinged_ = true;
        changed_.notify_all();
    }
    void serverDisconnected(int) override {
        std::lock_guard<std::mutex> guard(lock_);
        gone_ = true;
        changed_.notify_all();
    }

    template <typename Predicate>
    bool WaitFor(Clock::time_point deadline, Predicate predicate) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_until(guard, deadline, [&] { return predicate() || gone_; }) && !gone_;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Blob> blobs_;
    Clock::time_point busy_at_{};  // when CCD_EXPOSURE last turned Busy
    double sdk_ms_ = -1;           // the driver's SDK time of the last spectrum (SDK_MS)
    bool have_exposure_ = false;
    bool pinged_ = false;
    bool failed_ = false;
    bool gone_ = false;
    std::string device_;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: zantrel_indi_blob_client (--port <p> | --socket <path>) --out <folder> "
                 "[--spectra <n>] [--expose <seconds>] [--abandon] [--timeout <seconds>] "
                 "[--device <name>] [--pause <milliseconds>] [--nodelay]\n");
    return 2;
}

// TCP_NODELAY on this process's TCP connections to the port (libindi's client keeps its
// socket to itself).
void NoDelayTo(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

bool Save(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int spectra = 1;
    double expose = -1;
    double timeout = 60;
    int pause_ms = 0;
    bool nodelay = false;
    bool abandon = false;
    std::string out;
    std::string socket_path;
    std::string device = "Zantrel";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--abandon") {
            abandon = true;
        } else if (option == "--nodelay") {
            nodelay = true;
        } else if (value == nullptr) {
            return Usage();
        } else if (option == "--port") {
            port = std::atoi(argv[++i]);
        } else if (option == "--socket") {
            socket_path = argv[++i];
        } else if (option == "--out") {
            out = argv[++i];
        } else if (option == "--spectra") {
            spectra = std::atoi(argv[++i]);
        } else if (option == "--expose") {
            expose = std::atof(argv[++i]);
        } else if (option == "--timeout") {
            timeout = std::atof(argv[++i]);
        } else if (option == "--pause") {
            pause_ms = std::atoi(argv[++i]);
        } else if (option == "--device") {
            device = argv[++i];
        } else {
            return Usage();
        }
    }
    if ((port <= 0 && socket_path.empty()) || (out.empty() && !abandon) || spectra < 1) return Usage();

    Client client(device);
    // libindi's client takes "localhost:<path>" for the server's local socket.
    const std::string host = socket_path.empty() ? "127.0.0.1" : "localhost:" + socket_path;
    client.setServer(host.c_str(), static_cast<unsigned int>(std::max(port, 0)));
    // The spectrum comes from a device of its own beside the camera's.
    const std::string spectrum_device = device + " Spectrum";
    client.watchDevice(device.c_str());
    client.watchDevice(spectrum_device.c_str());
    if (!client.connectServer()) {
        std::fprintf(stderr, "zantrel_indi_blob_client: cannot connect to %s\n",
                     socket_path.empty() ? ("port " + std::to_string(port)).c_str() : socket_path.c_str());
        return 1;
    }
    if (nodelay && socket_path.empty()) NoDelayTo(port);
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    if (!client.WaitFor(deadline, [&] { return client.have_exposure_; })) {
        std::fprintf(stderr, "zantrel_indi_blob_client: the device %s has no CCD_EXPOSURE (not connected?)\n",
                     device.c_str());
        return 1;
    }
    client.setBLOBMode(B_ALSO, device.c_str(), nullptr);
    client.setBLOBMode(B_ALSO, spectrum_device.c_str(), nullptr);
    client.sendPingRequest("zantrel-blob-client");
    if (!client.WaitFor(deadline, [&] { return client.pinged_; })) {
        std::fprintf(stderr, "zantrel_indi_blob_client: no answer from the server\n");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);

    if (abandon) {
        client.sendNewNumber(device.c_str(), "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", expose > 0 ? expose : 1.0);
        client.disconnectServer(0);
        return 0;
    }

    int failures = 0;
    for (int i = 0; i < spectra; ++i) {
        Clock::time_point requested;
        if (expose >= 0) {
            if (pause_ms > 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            {
                std::lock_guard<std::mutex> guard(client.lock_);
                client.failed_ = false;
            }
            {
                std::lock_guard<std::mutex> guard(client.lock_);
                client.busy_at_ = Clock::time_point{};
                client.sdk_ms_ = -1;
            }
            requested = Clock::now();
            client.sendNewNumber(device.c_str(), "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", expose);
        }
        // The spectrum comes first, then the frame; each is taken from the front of the list.
        auto find = [&](const char* property) {
            for (auto it = client.blobs_.begin(); it != client.blobs_.end(); ++it) {
                if (it->property == property) return it;
            }
            return client.blobs_.end();
        };
        const bool got = client.WaitFor(deadline, [&] {
            return (find("ZANTREL_SPECTRUM") != client.blobs_.end() && find("CCD1") != client.blobs_.end()) ||
                   (expose >= 0 && client.failed_);
        });
        std::lock_guard<std::mutex> guard(client.lock_);
        if (!got || client.failed_) {
            std::fprintf(stderr, "zantrel_indi_blob_client: spectrum %d %s (spectrum %s, frame %s)\n", i,
                         client.failed_ ? "failed (the property went to Alert)" : "did not come in time",
                         find("ZANTREL_SPECTRUM") != client.blobs_.end() ? "received" : "missing",
                         find("CCD1") != client.blobs_.end() ? "received" : "missing");
            ++failures;
            if (!got) break;
            continue;
        }
        // The first few and the last are kept: a long loop must not fill the disk.
        const bool keep = i < 3 || i == spectra - 1;
        auto spectrum = find("ZANTREL_SPECTRUM");
        if (keep) Save(out + "/spectrum-" + std::to_string(i) + ".fits", spectrum->bytes);
        if (expose >= 0) {
            using Ms = std::chrono::duration<double, std::milli>;
            // The driver answers Busy as soon as the request reaches it, so the time to Busy
            // is the request's round trip through the server.
            const double busy = client.busy_at_ == Clock::time_point{} ? -1.0 : Ms(client.busy_at_ - requested).count();
            // The spectrum's information follows its BLOB and comes before the frame.
            std::printf("spectrum %d %zu %.3f %.3f %.3f\n", i, spectrum->bytes.size(),
                        Ms(spectrum->arrived - requested).count(), busy, client.sdk_ms_);
        } else {
            std::printf("spectrum %d %zu\n", i, spectrum->bytes.size());
        }
        client.blobs_.erase(spectrum);
        auto frame = find("CCD1");
        if (keep) Save(out + "/frame-" + std::to_string(i) + ".fits", frame->bytes);
        client.blobs_.erase(frame);
        std::fflush(stdout);
    }
    client.disconnectServer(0);
    return failures == 0 ? 0 : 1;
}
