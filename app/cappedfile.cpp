#include "cappedfile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    const int fd;
};

FileRead missingOr(FileRead other)
{
    return errno == ENOENT || errno == ENOTDIR ? FileRead::Missing : other;
}

} // namespace

FileRead readFileUpTo(const QString& path, qint64 cap, QByteArray& bytes)
{
    bytes.clear();
    const QByteArray name = QFile::encodeName(path);
    // Opening a FIFO waits for a writer, and a device may have no end or act on its open:
    // only a regular file is opened.
    struct stat status;
    if (::stat(name.constData(), &status) != 0)
        return missingOr(FileRead::Unreadable);
    if (!S_ISREG(status.st_mode))
        return FileRead::NotRegular;
    // What is opened is asked again: something else may have taken the path since, and
    // O_NONBLOCK keeps even that open from waiting.
    const Descriptor file(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0)
        return missingOr(FileRead::Unreadable);
    if (::fstat(file.fd, &status) != 0)
        return FileRead::Unreadable;
    if (!S_ISREG(status.st_mode))
        return FileRead::NotRegular;
    if (status.st_size > cap)
        return FileRead::TooLarge;
    bytes.reserve(int(status.st_size));

    // In pieces, a byte past the cap at most: a file that grows stops there.
    constexpr qint64 Piece = 1 << 20;
    QByteArray piece(int(qMin(Piece, cap + 1)), Qt::Uninitialized);
    for (;;) {
        const qint64 room = cap + 1 - bytes.size();
        const ssize_t got = ::read(file.fd, piece.data(), size_t(qMin(qint64(piece.size()), room)));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            bytes.clear();
            return FileRead::Unreadable;
        }
        if (bytes.size() + got > cap) {
            bytes.clear();
            return FileRead::TooLarge;
        }
        bytes.append(piece.constData(), int(got));
    }
    return FileRead::Read;
}

const char* fileReadText(FileRead read)
{
    switch (read) {
    case FileRead::Read: return "read";
    case FileRead::Missing: return "not found";
    case FileRead::NotRegular: return "not a regular file";
    case FileRead::Unreadable: return "cannot be read";
    case FileRead::TooLarge: return "over the size limit";
    }
    return "";
}
