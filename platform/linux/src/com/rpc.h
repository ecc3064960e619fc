// The transport of the Linux COM layer: the endpoint folder, Unix sockets, whole messages,
// peer credentials and the layer's settings.  Design: rpc.cpp.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com/wire.h"

namespace zwin::com::rpc {

// ---- Settings ---------------------------------------------------------------------------------
// ZWIN_COM_ENDPOINT_DIR: the per-user folder of server sockets and class entries; default
// $XDG_RUNTIME_DIR/zwin-com, else /tmp/zwin-com-<uid>.  Created with mode 0700 and refused
// unless it is a real folder of this user that nobody else may enter.
// ZWIN_COM_ACTIVATION_TIMEOUT_MS: how long activation waits for a started server to
// register its class object; default 60000.
// ZWIN_COM_SERVER_OUTPUT: the file that a server started by activation writes its standard
// output and error into; default "<program file name>.log" in the endpoint folder; "none"
// (or empty): nowhere.
std::string EndpointDirectory();
unsigned ActivationTimeoutMs();
// The server output file for a program, "" for none.
std::string ServerOutputPath(const std::string& dir, const std::string& program);
// Creates the folder if needed and checks it; false (errno set) when it is not safe.
bool PrepareEndpointDirectory(const std::string& dir);

std::string SocketPath(const std::string& dir, pid_t pid);
std::string ClassEntryPath(const std::string& dir, REFCLSID clsid);

// ---- Credentials ------------------------------------------------------------------------------
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
};
// The process at the other end of a connected Unix socket.
bool PeerOf(int fd, Peer* peer);
// Only the user of this process may reach its objects or serve it.
bool PeerAllowed(const Peer& peer, uid_t self);

// ---- Sockets and messages ---------------------------------------------------------------------
int Listen(const std::string& path);   // -1 on failure
int Connect(const std::string& path);  // -1 on failure (errno set)

// Shared memory of one connection for the large pieces of its messages: a memfd that the
// client makes, seals against shrinking and growing, and sends with the first request that
// uses it (SCM_RIGHTS); the server keeps it mapped for the connection.  A piece of at
// least kBulkThreshold bytes is written there instead of into the socket, and the message
// tells where it lies.  The receiver reads every size from the message, checks it against
// the region's sealed size, and copies the piece into its own buffer before it decodes
// anything: nothing it decodes lies in memory that the peer can still change.  The region
// is reused from call to call (the connection carries one request and its reply at a
// time), so a call touches no new pages.
class BulkRegion {
public:
    // owner: the client end, which makes the region; the server end adopts the client's.
    explicit BulkRegion(bool owner) : owner_(owner) {}
    ~BulkRegion();
    BulkRegion(const BulkRegion&) = delete;
    BulkRegion& operator=(const BulkRegion&) = delete;

    bool owner() const { return owner_; }
    // The mapping, or null: a server that has no address space to spare for a region
    // reads it with pread instead (and sends its replies through the socket).
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }  // 0: no region
    int fd() const { return fd_; }
    // Copies length bytes from offset at of the region; false when they cannot be read.
    bool Read(size_t at, void* to, size_t length) const;
    // Owner: a region of at least bytes (a larger one replaces a smaller); false when no
    // memfd can be made (the pieces then go through the socket).
    bool Reserve(size_t bytes);
    // Server: the region received with a message; false (fd closed) when it is not a
    // sealed memfd of an acceptable size.  The same region again keeps its mapping.
    bool Adopt(int fd);
    // Owner: whether the peer has the current region already (it is sent once).
    bool passed() const { return passed_; }
    void MarkPassed() { passed_ = true; }

private:
    void Unmap();
    const bool owner_;
    int fd_ = -1;           // the owner keeps its memfd open to send it; a server one it cannot map
    bool counted_ = false;  // a server's mapping, counted against the process's budget
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool passed_ = false;
};

// Pieces of a message body at least this long travel through the connection's region.
inline constexpr size_t kBulkThreshold = 64 * 1024;
// The largest region a server takes.
inline constexpr size_t kMaxBulkRegion = size_t{wire::kMaxMessage} + (1u << 20);
// ZWIN_COM_MAPPING_BUDGET_MIB: how much of its address space a server gives to the mappings
// of its clients' regions; default 512 MiB in a 32-bit server (which has little), 64 GiB
// otherwise.  Regions beyond it are read with pread.
size_t BulkMappingBudget();

// Sends one message.  With a region, its large pieces go through it (an owner sends the
// region's descriptor along with the first message that uses it); without one, everything
// goes through the socket.
bool SendMessage(int fd, wire::Kind kind, const wire::Writer& body, BulkRegion* region = nullptr);

// The body of a received message.  Its memory is reused from message to message and never
// zero-filled: every byte of a body is written by the receive before it is read.
class MessageBuffer {
public:
    const uint8_t* data() const { return data_.get(); }
    uint8_t* data() { return data_.get(); }
    size_t size() const { return size_; }
    // Makes room for size bytes (their contents undefined); false when memory is short.
    bool Resize(size_t size);

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

enum class Receive { Ok, Closed, Broken, Malformed };
// Reads one whole message into *body.  Closed: the peer closed the connection between
// messages; Broken: it went away inside one (or the body did not fit in memory); Malformed:
// a header that is not acceptable (bad magic or kind, or longer than wire::kMaxMessage).
// A message with pieces in a region is Malformed when no region is given or its pieces do
// not lie inside it; a server's region is adopted from the descriptor that came with it.
Receive ReceiveMessage(int fd, wire::Kind* kind, MessageBuffer* body, BulkRegion* region = nullptr);

// Lets a whole large message (an image) wait in the connection at once, so that a sender
// on another core is not held up a few hundred kilobytes at a time.
void EnlargeSocketBuffers(int fd);

// True when an idle connection has been closed by its peer (or has unexpected data).
bool IdleConnectionGone(int fd);

// HRESULTs of a failed call, as Windows reports them.
inline constexpr HRESULT kCallFailed = HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
inline constexpr HRESULT kServerUnavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

// ---- Between the client and the server halves of a process ------------------------------------
// A class object registered in this process for the context, or null; the caller owns the
// reference.  Activation uses it before it looks for a server process.
IUnknown* FindLocalClassObject(REFCLSID clsid, DWORD context);
// CoDisconnectObject.
HRESULT DisconnectObject(IUnknown* object);

}  // namespace zwin::com::rpc
