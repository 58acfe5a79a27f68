// Descriptor reads and writes of osaplatform.h.
#include <unistd.h>

#include "osa/osaplatform.h"

ssize_t osa::platform::Read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t osa::platform::Write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
