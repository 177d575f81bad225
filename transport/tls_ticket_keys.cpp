/*
 * Keeps the current and previous ticket keys in a shared memory mapping and replaces them without
 * locks. map_shared_ticket_keys creates or adopts the mapping, and a new one goes through
 * rotate_ticket_keys before it is returned. Rotation and read_ticket_keys meet at the sequence
 * count: the writer makes it odd, stores the words and makes it even again, while a reader keeps
 * its copy only if it saw the same even count before and after. This holds for one writer at a
 * time, since the count is raised by a plain load and store.
 */
#include "transport/tls_ticket_keys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace hs {

namespace {

std::uint64_t monotonic_seconds() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
    return static_cast<std::uint64_t>(now.tv_sec);
}

bool random_bytes(void* into, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got == -1) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // getrandom may return fewer bytes than asked, so the loop goes on behind those already
        // filled.
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Copies word by word through relaxed atomics, so that overlapping a rotation is no data race; the
// copy may still mix two keys until the caller has checked the sequence.
void load_key(const std::atomic<std::uint64_t>* words, TicketKey& key) {
    std::uint64_t copy[kTicketKeyWords];
    for (std::size_t i = 0; i < kTicketKeyWords; ++i) {
        copy[i] = words[i].load(std::memory_order_relaxed);
    }
    std::memcpy(&key, copy, sizeof key);
}

void store_key(std::atomic<std::uint64_t>* words, const TicketKey& key) {
    std::uint64_t copy[kTicketKeyWords];
    std::memcpy(copy, &key, sizeof key);
    for (std::size_t i = 0; i < kTicketKeyWords; ++i) {
        words[i].store(copy[i], std::memory_order_relaxed);
    }
}

}  // namespace

bool rotate_ticket_keys(TlsTicketKeys& keys) {
    TicketKey fresh;
    // Drawn before the sequence turns odd, so a failure leaves the store untouched and readers
    // never spin while waiting for random bytes.
    if (!random_bytes(&fresh, sizeof fresh)) {
        return false;
    }
    TicketKey current;
    load_key(keys.words[0], current);
    const std::uint32_t sequence = keys.sequence.load(std::memory_order_relaxed);
    keys.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Keeps the odd count ahead of the key words: a reader that picks up a new word must then see
    // the count changed in its second load.
    std::atomic_thread_fence(std::memory_order_release);
    store_key(keys.words[1], current);
    store_key(keys.words[0], fresh);
    keys.sequence.store(sequence + 2, std::memory_order_release);
    keys.rotated_at.store(monotonic_seconds(), std::memory_order_relaxed);
    return true;
}

void read_ticket_keys(const TlsTicketKeys& keys, TicketKey& current, TicketKey& previous) {
    for (;;) {
        const std::uint32_t before = keys.sequence.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            load_key(keys.words[0], current);
            load_key(keys.words[1], previous);
            // Keeps the word loads above from moving past the second look at the sequence.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (keys.sequence.load(std::memory_order_relaxed) == before) {
                return;
            }
        }
    }
}

std::uint64_t seconds_until_rotation(const TlsTicketKeys& keys) {
    const std::uint64_t due = keys.rotated_at.load(std::memory_order_relaxed) +
                              kTicketKeyRotationSeconds;
    const std::uint64_t now = monotonic_seconds();
    // Rotated at 1000, due at 4600: 600 at time 4000, and 0 at 5000, where the unsigned
    // subtraction would wrap.
    return due > now ? due - now : 0;
}

TlsTicketKeys* map_shared_ticket_keys(int& fd, std::string& error) {
    const bool inherited = fd >= 0;
    if (!inherited) {
        // Closed on exec, so that no program a handler starts can read the keys; the master
        // keeps it open only across the exec of its own upgrade.
        fd = memfd_create("tls ticket keys", MFD_CLOEXEC);
        if (fd == -1) {
            error = std::string("memfd_create: ") + std::strerror(errno);
            return nullptr;
        }
        if (ftruncate(fd, sizeof(TlsTicketKeys)) == -1) {
            error = std::string("ftruncate: ") + std::strerror(errno);
            (void)close(fd);
            // Back to -1, as a closed number left here would pass for an inherited store on the
            // next call.
            fd = -1;
            return nullptr;
        }
    } else {
        struct stat file {};
        if (fstat(fd, &file) == -1 || file.st_size != static_cast<off_t>(sizeof(TlsTicketKeys))) {
            error = "ticket keys: descriptor " + std::to_string(fd) + " holds no key store";
            return nullptr;
        }
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {  // open across the upgrade's exec alone
            error = std::string("fcntl: ") + std::strerror(errno);
            return nullptr;
        }
    }
    void* memory = mmap(nullptr, sizeof(TlsTicketKeys), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        error = std::string("mmap: ") + std::strerror(errno);
        return nullptr;
    }
    if (inherited) {
        // Constructing the object again would reset the keys, the sequence and the rotation time.
        return static_cast<TlsTicketKeys*>(memory);  // made by the program before this one
    }
    auto* keys = new (memory) TlsTicketKeys;
    // The first rotation puts a random key in slot 0 only; the second moves it to slot 1, so both
    // slots hold random keys.
    if (!rotate_ticket_keys(*keys) || !rotate_ticket_keys(*keys)) {
        error = std::string("getrandom: ") + std::strerror(errno);
        return nullptr;
    }
    return keys;
}

}  // namespace hs
