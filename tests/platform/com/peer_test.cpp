// The credential check every connection passes, on both ends: only a peer of the same user
// with a known process may talk.  Runs as any user: the foreign side is the uid the check
// is given, so no second account is needed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "com/rpc.h"

namespace {

using zwin::com::rpc::Peer;
using zwin::com::rpc::PeerAllowed;
using zwin::com::rpc::PeerOf;

class PeerCredentials : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(PeerCredentials, AConnectionCarriesItsPeersProcessAndUser) {
    Peer peer;
    ASSERT_TRUE(PeerOf(fds_[0], &peer));
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_TRUE(PeerAllowed(peer, ::geteuid()));
}

TEST_F(PeerCredentials, APeerOfAnotherUserOrWithoutAProcessIsRefused) {
    Peer peer;
    ASSERT_TRUE(PeerOf(fds_[1], &peer));
    const uid_t self = ::geteuid();
    // This process seen from a server of another user, root's included.
    for (const uid_t other : {self + 1, self == 0 ? uid_t{65534} : uid_t{0}, uid_t{65534}}) {
        if (other == self) continue;
        EXPECT_FALSE(PeerAllowed(peer, other)) << other;
    }
    Peer unknown = peer;
    unknown.pid = 0;  // a peer in another pid namespace reads as 0
    EXPECT_FALSE(PeerAllowed(unknown, self));
}

TEST(PeerCredentialsOfNoSocket, AreNotInvented) {
    Peer peer;
    EXPECT_FALSE(PeerOf(-1, &peer));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_FALSE(PeerOf(pipeFds[0], &peer));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
