// The endpoint of a server process, its connections and its worker threads.  Design:
// server.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/rpc.h"

namespace zwin::com::rpc {

class ClassTable;
class ObjectTable;

// Owns the endpoint (the socket and the class entries in the endpoint folder), the poll
// set, the connections between requests, the worker threads and their receive buffers.
// A request is decoded here and handed to the class table (activation) or the object table
// (everything else).  Its mutex guards the connections and the worker counts; the object
// table's is taken inside it where a connection opens or closes (the client's connection
// count changes with the connection table), never the other way round.
class Listener {
public:
    Listener(ClassTable& classes, ObjectTable& objects) : classes_(classes), objects_(objects) {}

    // Opens the endpoint and starts the first worker, once; false when it cannot.
    bool Start();
    bool Listening();
    // Writes or removes the class entry that names this process.
    void Publish(REFCLSID clsid);
    void Unpublish(REFCLSID clsid);

private:
    using Clock = std::chrono::steady_clock;

    // A client connection.  Between requests it waits in the poll set, costing its descriptor
    // and this entry; a worker thread serves it when a request arrives.
    struct Connection {
        int fd = -1;
        pid_t client = 0;
        bool used = false;                   // has carried a request
        Clock::time_point deadline;          // for a connection that has not: closed then
        std::shared_ptr<BulkRegion> region;  // the client's shared memory, once it sends it
    };

    // Worker threads wait in the poll set in turn; the one woken accepts new connections or
    // serves the connection whose request arrived.
    bool StartWorker();
    void WorkerLoop();
    void AcceptPending();
    // True when it has counted this worker as waiting again (see WorkerLoop).
    bool ServeReady(uint64_t key);
    std::unique_ptr<MessageBuffer> TakeBuffer();
    void GiveBackBuffer(std::unique_ptr<MessageBuffer> buffer);
    // One request and its reply; false when the connection is to be closed.
    bool ServeRequest(int fd, pid_t client, MessageBuffer* buffer, BulkRegion* region);
    void CloseConnection(uint64_t key);
    // Closes the connections whose time to send a first request is up.
    void CloseExpired();
    void Dispatch(pid_t client, wire::Kind kind, wire::Reader& request, wire::Writer& reply);

    ClassTable& classes_;
    ObjectTable& objects_;
    std::mutex mutex_;
    std::string directory_;
    int socket_ = -1;
    int poll_ = -1;
    std::map<uint64_t, Connection> connections_;
    std::mutex buffersMutex_;
    std::vector<std::unique_ptr<MessageBuffer>> spareBuffers_;  // at most one a worker
    uint64_t nextConnection_ = 1;
    std::chrono::milliseconds freshTimeout_{20000};
    Clock::time_point nextSweep_;
    int workers_ = 0;
    int waitingWorkers_ = 0;
};

}  // namespace zwin::com::rpc
