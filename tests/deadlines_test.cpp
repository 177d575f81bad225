#include <gtest/gtest.h>

#include <vector>

#include <hs/server/options.h>
#include "server/deadlines.h"

using namespace hs;

namespace {

// The default time limits, which the tests below hold the server to.
const ServerOptions kDefaults;
const std::uint32_t kIdleTimeoutMs = kDefaults.idle_timeout_ms;
const std::uint32_t kHeaderTimeoutMs = kDefaults.header_timeout_ms;
const std::uint32_t kBodyTimeoutMs = kDefaults.body_timeout_ms;
const std::uint32_t kOutputTimeoutMs = kDefaults.send_timeout_ms;
const std::uint32_t kLingerTimeoutMs = kDefaults.linger_timeout_ms;
const DeadlineDurations kDurations = {0, kIdleTimeoutMs, kHeaderTimeoutMs, kBodyTimeoutMs,
                                      kOutputTimeoutMs, kLingerTimeoutMs};

std::vector<int> expired_at(DeadlineLists& lists, std::uint32_t now) {
    std::vector<int> fds;
    for (int fd = lists.pop_expired(now); fd != -1; fd = lists.pop_expired(now)) {
        fds.push_back(fd);
    }
    return fds;
}

TEST(Deadlines, ExpireInStampOrderPerKind) {
    DeadlineLists lists(kDurations);
    lists.set(5, Deadline::HEADER, 1000);
    lists.set(3, Deadline::HEADER, 2000);
    lists.set(9, Deadline::IDLE, 0);
    EXPECT_EQ(lists.next_expiry_ms(1000), static_cast<int>(kHeaderTimeoutMs));
    EXPECT_EQ(expired_at(lists, 1000 + kHeaderTimeoutMs - 1), std::vector<int>{});
    EXPECT_EQ(expired_at(lists, 2000 + kHeaderTimeoutMs), (std::vector<int>{5, 3}));
    EXPECT_EQ(lists.kind_of(5), Deadline::NONE);
    EXPECT_EQ(lists.next_expiry_ms(kIdleTimeoutMs - 7), 7);
    EXPECT_EQ(expired_at(lists, kIdleTimeoutMs), std::vector<int>{9});
    EXPECT_EQ(lists.next_expiry_ms(0), -1);
}

TEST(Deadlines, SetRestampsKeepDoesNot) {
    DeadlineLists lists(kDurations);
    lists.set(4, Deadline::BODY, 0);
    lists.set(6, Deadline::BODY, 100);
    lists.keep(4, Deadline::BODY, 5000);  // stays first, with its old stamp
    EXPECT_EQ(lists.pop_expired(kBodyTimeoutMs), 4);
    lists.set(6, Deadline::BODY, 5000);  // moves to the tail, stamped anew
    EXPECT_EQ(lists.pop_expired(kBodyTimeoutMs + 100), -1);
    lists.keep(6, Deadline::OUTPUT, 6000);  // another kind: stamped as it moves
    EXPECT_EQ(lists.kind_of(6), Deadline::OUTPUT);
    EXPECT_EQ(lists.pop_expired(5000 + kOutputTimeoutMs), -1);
    EXPECT_EQ(lists.pop_expired(6000 + kOutputTimeoutMs), 6);
}

TEST(Deadlines, ClearUnlinksFromAnyPlace) {
    DeadlineLists lists(kDurations);
    for (int fd : {1, 2, 3, 4}) {
        lists.set(fd, Deadline::IDLE, static_cast<std::uint32_t>(fd));
    }
    lists.clear(2);  // middle
    lists.clear(1);  // head
    lists.clear(4);  // tail
    lists.clear(7);  // never set
    EXPECT_EQ(expired_at(lists, 100 + kIdleTimeoutMs), std::vector<int>{3});
    EXPECT_EQ(lists.next_expiry_ms(0), -1);
}

// Connection I/O keeps each descriptor's link in its entry: moving the entry between lists,
// clearing it or expiring it leaves the link as it was, neighbours' links included.
TEST(Deadlines, ListsLeaveEachEntrysLinkAlone) {
    DeadlineLists lists(kDurations);
    for (int fd : {1, 2, 3}) {
        lists.set(fd, Deadline::IDLE, 0);
        DescriptorLink& link = lists.entries[static_cast<std::size_t>(fd)].link;
        link.transport = static_cast<std::uint8_t>(fd);
        link.has_record = true;
        link.room_watch = fd == 2;
    }
    lists.set(2, Deadline::HEADER, 10);  // off the middle of one list, onto another
    lists.keep(3, Deadline::OUTPUT, 20);
    lists.clear(1);
    EXPECT_EQ(lists.pop_expired(10 + kHeaderTimeoutMs), 2);
    for (int fd : {1, 2, 3}) {
        const DescriptorLink& link = lists.entries[static_cast<std::size_t>(fd)].link;
        EXPECT_EQ(link.transport, fd) << fd;
        EXPECT_TRUE(link.has_record) << fd;
        EXPECT_EQ(link.room_watch, fd == 2) << fd;
    }
}

// The clock wraps; deadlines compare differences only.
TEST(Deadlines, SurviveTheClockWrapping) {
    DeadlineLists lists(kDurations);
    const std::uint32_t before_wrap = 0xFFFFFFFFu - 1000;
    lists.set(8, Deadline::HEADER, before_wrap);
    EXPECT_EQ(lists.pop_expired(before_wrap + 5000), -1);  // wrapped to a small number
    EXPECT_EQ(lists.next_expiry_ms(before_wrap + 5000), static_cast<int>(kHeaderTimeoutMs - 5000));
    EXPECT_EQ(lists.pop_expired(before_wrap + kHeaderTimeoutMs), 8);
}

}  // namespace
