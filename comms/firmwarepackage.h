#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <openssl/evp.h>

// One member of a firmware package.
struct PackageRecord {
    int id = 0;
    QString name;
    QByteArray data;
};

// AES-256-CBC with a key and IV derived from a passphrase (EVP_BytesToKey, SHA-1).
class AesCipher
{
public:
    AesCipher() = default;
    ~AesCipher();
    AesCipher(const AesCipher&) = delete;
    AesCipher& operator=(const AesCipher&) = delete;

    bool init(const QByteArray& passphrase, const unsigned char* salt, int iterations);
    bool initWithKey(const QByteArray& key, const QByteArray& iv);
    void reset();
    bool isReady() const { return ready; }
    bool encrypt(const QByteArray& input, QByteArray& output);
    // A bad final block is not an error here: the output lacks it and the layers above fail.
    bool decrypt(const QByteArray& input, QByteArray& output);

private:
    friend class PackageBodyDecryptor;

    bool setUp();
    // Chunked decryption for the package reader; same EVP semantics as decrypt().
    bool beginDecryptStream();
    bool decryptStreamChunk(const unsigned char* input, int inputSize, unsigned char* output, int& outputSize);
    void finishDecryptStream(unsigned char* output, int& outputSize);
    // Whether the last block of `size` bytes of cipher text unpads; reads only the last two blocks.
    bool lastBlockUnpads(const unsigned char* input, qint64 size);

    EVP_CIPHER_CTX* encryptContext = nullptr;
    EVP_CIPHER_CTX* decryptContext = nullptr;
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    bool ready = false;
};

// Bounds on what a package may expand to; a package beyond them is refused. The
// payload is held to the greater of a floor and a multiple of the package file's own
// size, and never past the absolute bound: firmware padded with erased flash packs far
// tighter than the multiple, while a small file still cannot take the memory and
// minutes of a large one.
constexpr qint64 kMaxPackagePayloadBytes = qint64(256) << 20;
constexpr qint64 kMinPackagePayloadBound = qint64(64) << 20;
constexpr qint64 kMaxPackageExpansion = 16;
constexpr int kMaxPackageRecords = 65536;

// The payload bound for a package file of `packageSize` bytes.
qint64 packagePayloadBound(qint64 packageSize);

// The record stream once the cipher and compression layers are off.
struct PackagePayload {
    QByteArray bytes;

    bool countRecords(int& count) const;
    // Appends to `records`; records before a failure stay appended.
    bool parseRecords(QList<PackageRecord>& records) const;
};

// Why a package was refused, for the debug log; the user's message does not change with it.
enum class PackageError {
    None,
    NotAPackage,         // shorter than the magic, or another magic
    CutShort,            // ends inside the header, a record, the cipher blocks or the zlib stream
    UnknownLayers,       // cipher or compression byte other than 0 or 1
    CipherFailed,        // the cipher could not be set up or run
    WrongPassphrase,     // nothing sound came out and the last cipher block does not unpad
    DecompressionFailed, // not a zlib stream, or a damaged one
    OverLimit,           // the payload or a record is past the size bound
    TooManyRecords,
    NoRecords,
    BadRecordChecksum,
};
// A few words for the log, never with the passphrase or key in them.
const char* packageErrorText(PackageError error);

// Appends the package's records to `records` only when the whole package was read;
// otherwise `error`, when given, says why not.
bool openFirmwarePackage(const QString& passphrase, const QByteArray& package, QList<PackageRecord>& records,
                         PackageError* error = nullptr);
// Tries the passphrases in order until one opens the package; a package without the
// cipher layer is read once, with the first. `error` says why the last attempt failed, or
// an earlier one whose passphrase decrypted the package (its damage says more than a
// wrong key); `tried` counts the attempts made.
bool openFirmwarePackageWithPassphrases(const QStringList& passphrases, const QByteArray& package,
                                        QList<PackageRecord>& records, PackageError* error = nullptr,
                                        int* tried = nullptr);
bool buildFirmwarePackage(const QString& passphrase, const QList<PackageRecord>& records, QByteArray& output,
                          int cipherFlag, int compressionFlag);

// zlib stream as qCompress writes it at level -1, without the 4-byte size prefix.
void compressPayload(const QByteArray& input, QByteArray& output);
// False when the stream is not zlib or would inflate past the size bound.
bool uncompressPayload(const QByteArray& input, QByteArray& output);

quint32 updatePackageChecksum(quint32 checksum, const char* bytes, qint64 size);
// Leaves the stream unchanged when the record cannot be stored (id beyond 16 bits,
// UTF-8 name over 255 bytes).
void appendPackageRecord(QByteArray& stream, const PackageRecord& record);
// Byte 4 or 5 of a package: 0 or 1, or -1 when the package is shorter than 7 bytes or the byte is another value.
int packageCipherFlag(const QByteArray& package);
int packageCompressionFlag(const QByteArray& package);

namespace packagetesting {
// Lowers the payload bound so tests can hit it without a gigabyte of memory; 0 restores it.
void setPayloadLimit(qint64 bytes);
// Keeps the checksum off the processor's widest steps, so the narrower ones are tested
// on any machine; true restores them.
void setWideChecksum(bool enabled);
}
