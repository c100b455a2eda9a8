#include "cappedfile.h"

#include <QFile>

#include <cerrno>
#include <vector>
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

FileReadResult readFileUpTo(const QString& path, qint64 cap, const FileReadSteps& steps)
{
    FileReadResult result;
    auto refuse = [&result](FileRead why) {
        result.read = why;
        result.bytes.clear();
        return result;
    };
    const QByteArray name = QFile::encodeName(path);
    // Opening a FIFO waits for a writer, and a device may have no end or act on its
    // open. A path-only descriptor opens neither: it only names what the path leads to.
    const Descriptor node(::open(name.constData(), O_PATH | O_CLOEXEC));
    if (node.fd < 0)
        return refuse(missingOr(FileRead::Unreadable));
    struct stat checked;
    if (::fstat(node.fd, &checked) != 0)
        return refuse(FileRead::Unreadable);
    if (!S_ISREG(checked.st_mode))
        return refuse(FileRead::NotRegular);
    result.size = checked.st_size;
    if (checked.st_size > cap)
        return refuse(FileRead::TooLarge);
    if (steps.checked)
        steps.checked();

    // The file checked is opened through its own descriptor, never the path again: the
    // path may lead somewhere else by now. O_NONBLOCK keeps even that open from waiting.
    const QByteArray self = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(node.fd);
    const Descriptor file(::open(self.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0)
        return refuse(FileRead::Unreadable);
    struct stat status;
    if (::fstat(file.fd, &status) != 0)
        return refuse(FileRead::Unreadable);
    if (status.st_dev != checked.st_dev || status.st_ino != checked.st_ino)
        return refuse(FileRead::Changed);
    result.size = status.st_size;
    if (status.st_size > cap)
        return refuse(FileRead::TooLarge);
    if (steps.opened)
        steps.opened();
    result.bytes.reserve(int(status.st_size));

    // In whole pieces, whatever is left to the cap: some files (the kernel's page maps)
    // read only in 8-byte entries, and one that never ends still stops a piece past it.
    constexpr int Piece = 64 * 1024;
    std::vector<char> piece(Piece);
    for (;;) {
        const ssize_t got = ::read(file.fd, piece.data(), size_t(Piece));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return refuse(FileRead::Unreadable);
        }
        if (qint64(result.bytes.size()) + got > cap)
            return refuse(FileRead::TooLarge);
        result.bytes.append(piece.data(), int(got));
    }
    // Cut short while it was read: what there is is not the file that was chosen.
    if (result.bytes.size() < status.st_size)
        return refuse(FileRead::Changed);
    result.read = FileRead::Read;
    return result;
}

const char* fileReadText(FileRead read)
{
    switch (read) {
    case FileRead::Read: return "read";
    case FileRead::Missing: return "not found";
    case FileRead::NotRegular: return "not a regular file";
    case FileRead::Unreadable: return "cannot be read";
    case FileRead::TooLarge: return "over the size limit";
    case FileRead::Changed: return "changed while it was read";
    case FileRead::NoAnswer: return "the file did not answer";
    case FileRead::Cancelled: return "cancelled";
    }
    return "";
}
