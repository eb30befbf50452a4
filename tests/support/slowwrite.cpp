// A disk that is slow on purpose, for a program run with this library in
// LD_PRELOAD: every write to a file under $VELMORA_SLOW_WRITE_UNDER
// (write, pwrite, pwrite64, fsync, fdatasync) waits $VELMORA_SLOW_WRITE_MS
// milliseconds first, on the thread that asked. Other files are untouched.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
bool slowFile(int fd)
{
    static const char *const under = std::getenv("VELMORA_SLOW_WRITE_UNDER");
    if (!under || !*under)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const int saved = errno;
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    errno = saved;
    return n > 0 && std::strncmp(target, under, std::strlen(under)) == 0;
}

void delay(int fd)
{
    if (!slowFile(fd))
        return;
    static const long ms = std::getenv("VELMORA_SLOW_WRITE_MS") ? std::atol(std::getenv("VELMORA_SLOW_WRITE_MS")) : 20;
    const int saved = errno;
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    errno = saved;
}

template <class F> F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" {
ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    delay(fd);
    return next(fd, buffer, count);
}
ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    static const auto next = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    delay(fd);
    return next(fd, buffer, count, offset);
}
ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset)
{
    static const auto next = real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    delay(fd);
    return next(fd, buffer, count, offset);
}
int fsync(int fd)
{
    static const auto next = real<int (*)(int)>("fsync");
    delay(fd);
    return next(fd);
}
int fdatasync(int fd)
{
    static const auto next = real<int (*)(int)>("fdatasync");
    delay(fd);
    return next(fd);
}
}
