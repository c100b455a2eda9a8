#include "firmwarepackage.h"

#include <QtEndian>

#include <openssl/crypto.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CHECKSUM_DISPATCH 1
#else
#define CHECKSUM_DISPATCH 0
#endif

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const char kMagic[4] = {'V', 'Q', 'F', 'P'};
constexpr int kPackageHeaderSize = 6;
constexpr int kRecordHeaderSize = 7;
constexpr int kChecksumSize = 4;
constexpr int kRecordOverhead = kRecordHeaderSize + kChecksumSize;
constexpr int kMaxNameBytes = 255;
constexpr int kAesBlock = 16;
// Ciphertext handed to EVP per call: small enough that inflate still finds it in cache.
constexpr int kCipherChunk = 256 * 1024;
// Bytes written into a record per step, inflated or copied, and then summed: few steps,
// as each inflate call also copies into zlib's window, yet small enough that the checksum
// still finds them in cache.
constexpr int kPiece = 1024 * 1024;
// How a record whose claim the input cannot fill grows.
constexpr int kDataStep = 256 * 1024;

std::atomic<qint64> payloadLimit{kMaxPackagePayloadBytes};
std::atomic<bool> wideChecksum{true};

qint64 payloadBound()
{
    return payloadLimit.load(std::memory_order_relaxed);
}

// Both sums are taken modulo 65536. For a run of n bytes, s1 gains their sum and s2 gains
// n * s1 plus each byte times its distance from the run's end. Sixteen-bit lanes that wrap
// keep exactly that modulus, so a whole step of bytes is taken at once: lane j sums byte j
// of each step (a) and, before each step, adds a to b; with L lanes the run's bytes then
// weigh L * b + (L - j) * a.
template <int Lanes>
void foldLanes(const quint16 (&a)[Lanes], const quint16 (&b)[Lanes], qint64 steps, quint32& s1, quint32& s2)
{
    quint32 sumA = 0;
    quint32 sumB = 0;
    quint32 weighted = 0;
    for (int j = 0; j < Lanes; ++j) {
        sumA += a[j];
        sumB += b[j];
        weighted += quint32(Lanes - j) * a[j];
    }
    s2 += quint32(steps * Lanes) * s1 + quint32(Lanes) * sumB + weighted;
    s1 += sumA;
}

#if CHECKSUM_DISPATCH
// Sixty-four lanes a step where the processor has AVX2, which nearly every one running
// this does; the others take the SSE2 steps below.
__attribute__((target("avx2"))) qint64 addStepsAvx2(const unsigned char* p, qint64 n, quint32& s1, quint32& s2)
{
    constexpr int kLanes = 64;
    const qint64 steps = n / kLanes;
    if (steps == 0)
        return 0;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    __m256i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (qint64 k = 0; k < steps; ++k, p += kLanes) {
        b0 = _mm256_add_epi16(b0, a0);
        b1 = _mm256_add_epi16(b1, a1);
        b2 = _mm256_add_epi16(b2, a2);
        b3 = _mm256_add_epi16(b3, a3);
        a0 = _mm256_add_epi16(a0, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        a1 = _mm256_add_epi16(a1, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))));
        a2 = _mm256_add_epi16(a2, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32))));
        a3 = _mm256_add_epi16(a3, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48))));
    }
    quint16 a[kLanes];
    quint16 b[kLanes];
    auto* av = reinterpret_cast<__m256i*>(a);
    auto* bv = reinterpret_cast<__m256i*>(b);
    _mm256_storeu_si256(av, a0);
    _mm256_storeu_si256(av + 1, a1);
    _mm256_storeu_si256(av + 2, a2);
    _mm256_storeu_si256(av + 3, a3);
    _mm256_storeu_si256(bv, b0);
    _mm256_storeu_si256(bv + 1, b1);
    _mm256_storeu_si256(bv + 2, b2);
    _mm256_storeu_si256(bv + 3, b3);
    foldLanes(a, b, steps, s1, s2);
    return steps * kLanes;
}

bool useAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has && wideChecksum.load(std::memory_order_relaxed);
}
#endif

// Thirty-two lanes a step; returns the bytes taken, a whole number of steps.
qint64 addSteps(const unsigned char* p, qint64 n, quint32& s1, quint32& s2)
{
    constexpr int kLanes = 32;
    const qint64 steps = n / kLanes;
    if (steps == 0)
        return 0;
    quint16 a[kLanes];
    quint16 b[kLanes];
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    __m128i b0 = zero, b1 = zero, b2 = zero, b3 = zero;
    const unsigned char* q = p;
    for (qint64 k = 0; k < steps; ++k, q += kLanes) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
        b0 = _mm_add_epi16(b0, a0);
        b1 = _mm_add_epi16(b1, a1);
        b2 = _mm_add_epi16(b2, a2);
        b3 = _mm_add_epi16(b3, a3);
        a0 = _mm_add_epi16(a0, _mm_unpacklo_epi8(x, zero));
        a1 = _mm_add_epi16(a1, _mm_unpackhi_epi8(x, zero));
        a2 = _mm_add_epi16(a2, _mm_unpacklo_epi8(y, zero));
        a3 = _mm_add_epi16(a3, _mm_unpackhi_epi8(y, zero));
    }
    auto* av = reinterpret_cast<__m128i*>(a);
    auto* bv = reinterpret_cast<__m128i*>(b);
    _mm_storeu_si128(av, a0);
    _mm_storeu_si128(av + 1, a1);
    _mm_storeu_si128(av + 2, a2);
    _mm_storeu_si128(av + 3, a3);
    _mm_storeu_si128(bv, b0);
    _mm_storeu_si128(bv + 1, b1);
    _mm_storeu_si128(bv + 2, b2);
    _mm_storeu_si128(bv + 3, b3);
#else
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    for (qint64 k = 0; k < steps; ++k) {
        for (int j = 0; j < kLanes; ++j) {
            b[j] = quint16(b[j] + a[j]);
            a[j] = quint16(a[j] + p[k * kLanes + j]);
        }
    }
#endif
    foldLanes(a, b, steps, s1, s2);
    return steps * kLanes;
}

quint32 addToChecksum(quint32 checksum, const unsigned char* p, qint64 n)
{
    quint32 s1 = checksum & 0xFFFFu;
    quint32 s2 = checksum >> 16;
    qint64 taken = 0;
#if CHECKSUM_DISPATCH
    if (useAvx2())
        taken = addStepsAvx2(p, n, s1, s2);
#endif
    taken += addSteps(p + taken, n - taken, s1, s2);
    p += taken;
    n -= taken;
    while (n-- > 0) {
        s1 += *p++;
        s2 += s1;
    }
    return ((s2 & 0xFFFFu) << 16) | (s1 & 0xFFFFu);
}

// The bytes under the zlib layer, handed out in chunks.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    // False once nothing is left (or the source failed); a chunk stays valid until the next call.
    virtual bool next(const unsigned char*& data, qint64& size) = 0;
    // Bytes still to come, at most, not counting the chunk last handed out.
    virtual qint64 remainingBound() const = 0;
    virtual bool failed() const { return false; }
};

class MemorySource : public ByteSource
{
public:
    MemorySource(const unsigned char* data, qint64 size) : data(data), size(size) {}

    bool next(const unsigned char*& chunk, qint64& chunkSize) override
    {
        if (given || size == 0)
            return false;
        given = true;
        chunk = data;
        chunkSize = size;
        return true;
    }
    qint64 remainingBound() const override { return given ? 0 : size; }

private:
    const unsigned char* data;
    qint64 size;
    bool given = false;
};

} // namespace

// Reaches the cipher's chunked interface on behalf of the reader.
class PackageBodyDecryptor
{
public:
    static bool begin(AesCipher& cipher) { return cipher.beginDecryptStream(); }
    static bool update(AesCipher& cipher, const unsigned char* in, int inSize, unsigned char* out, int& outSize)
    {
        return cipher.decryptStreamChunk(in, inSize, out, outSize);
    }
    static void finish(AesCipher& cipher, unsigned char* out, int& outSize) { cipher.finishDecryptStream(out, outSize); }
    static bool lastBlockUnpads(AesCipher& cipher, const unsigned char* in, qint64 size)
    {
        return cipher.lastBlockUnpads(in, size);
    }
};

namespace {

class DecryptingSource : public ByteSource
{
public:
    DecryptingSource(AesCipher& cipher, const unsigned char* data, qint64 size)
        : cipher(cipher), input(data), left(size), buffer(kCipherChunk + 2 * kAesBlock)
    {
    }

    bool start() { return PackageBodyDecryptor::begin(cipher); }

    bool next(const unsigned char*& chunk, qint64& chunkSize) override
    {
        while (!done) {
            int produced = 0;
            if (left == 0) {
                // A bad final block just ends the stream short; the layers above notice.
                PackageBodyDecryptor::finish(cipher, buffer.data(), produced);
                done = true;
            } else {
                const int take = int(qMin<qint64>(left, kCipherChunk));
                if (!PackageBodyDecryptor::update(cipher, input, take, buffer.data(), produced)) {
                    bad = true;
                    done = true;
                    return false;
                }
                input += take;
                left -= take;
            }
            if (produced > 0) {
                chunk = buffer.data();
                chunkSize = produced;
                return true;
            }
        }
        return false;
    }
    // EVP holds back at most one block until the next call.
    qint64 remainingBound() const override { return done ? 0 : left + kAesBlock; }
    bool failed() const override { return bad; }

private:
    AesCipher& cipher;
    const unsigned char* input;
    qint64 left;
    std::vector<unsigned char> buffer;
    bool done = false;
    bool bad = false;
};

// The record stream, read in exact amounts.
class PayloadReader
{
public:
    virtual ~PayloadReader() = default;
    // Fills `size` bytes; fewer only at the end of the stream, -1 when a layer failed. The
    // bytes produced are added to `checksum`, when given, while they are fresh.
    virtual qint64 read(unsigned char* out, qint64 size, quint32* checksum) = 0;
    // Bytes still to come, at most.
    virtual qint64 remainingBound() const = 0;
    // The bound counts bytes already in memory, so reserving up to it is safe.
    virtual bool boundIsInput() const = 0;
    // What the bytes still to come can really give: a record claiming no more is taken
    // whole at once, a larger claim grows as its bytes arrive.
    virtual qint64 deliverableBound() const = 0;
    // The stream ended properly.
    virtual bool finished() const = 0;
    // Why a read gave -1.
    virtual PackageError failure() const = 0;
};

class DirectReader : public PayloadReader
{
public:
    explicit DirectReader(ByteSource& source) : source(source) {}

    qint64 read(unsigned char* out, qint64 size, quint32* checksum) override
    {
        qint64 total = 0;
        while (total < size) {
            if (chunkSize == 0) {
                if (exhausted || !source.next(chunk, chunkSize)) {
                    exhausted = true;
                    break;
                }
            }
            const qint64 take = qMin<qint64>(qMin(chunkSize, size - total), kPiece);
            std::memcpy(out + total, chunk, size_t(take));
            if (checksum)
                *checksum = addToChecksum(*checksum, out + total, take);
            chunk += take;
            chunkSize -= take;
            total += take;
        }
        return source.failed() ? -1 : total;
    }
    qint64 remainingBound() const override { return chunkSize + (exhausted ? 0 : source.remainingBound()); }
    bool boundIsInput() const override { return true; }
    qint64 deliverableBound() const override { return remainingBound(); }
    bool finished() const override
    {
        return chunkSize == 0 && !source.failed() && (exhausted || source.remainingBound() == 0);
    }
    PackageError failure() const override { return source.failed() ? PackageError::CipherFailed : PackageError::None; }

private:
    ByteSource& source;
    const unsigned char* chunk = nullptr;
    qint64 chunkSize = 0;
    bool exhausted = false;
};

class InflateReader : public PayloadReader
{
public:
    InflateReader(ByteSource& source, qint64 limit) : source(source), limit(limit)
    {
        ready = inflateInit(&stream) == Z_OK;
    }
    ~InflateReader() override
    {
        if (ready)
            inflateEnd(&stream);
    }
    InflateReader(const InflateReader&) = delete;
    InflateReader& operator=(const InflateReader&) = delete;

    bool isReady() const { return ready; }

    qint64 read(unsigned char* out, qint64 size, quint32* checksum) override
    {
        if (!ready || fault != PackageError::None)
            return -1;
        if (ended || size <= 0)
            return 0;
        // One byte past the limit is enough to tell that the stream is too big.
        const qint64 room = qMin(size, limit - produced + 1);
        unsigned char* const end = out + room;
        stream.next_out = out;
        while (stream.next_out < end) {
            if (stream.avail_in == 0) {
                const unsigned char* chunk = nullptr;
                qint64 chunkSize = 0;
                if (!source.next(chunk, chunkSize)) {
                    fault = source.failed() ? PackageError::CipherFailed : PackageError::CutShort;
                    return -1;
                }
                stream.next_in = const_cast<Bytef*>(chunk);
                stream.avail_in = uInt(chunkSize);
            }
            unsigned char* const piece = stream.next_out;
            stream.avail_out = uInt(qMin<qint64>(end - piece, kPiece));
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (checksum)
                *checksum = addToChecksum(*checksum, piece, stream.next_out - piece);
            if (result == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (result != Z_OK && !(result == Z_BUF_ERROR && stream.avail_in == 0)) {
                fault = PackageError::DecompressionFailed;
                return -1;
            }
        }
        const qint64 got = stream.next_out - out;
        produced += got;
        if (produced > limit) {
            fault = PackageError::OverLimit;
            return -1;
        }
        return got;
    }
    qint64 remainingBound() const override { return limit - produced; }
    bool boundIsInput() const override { return false; }
    qint64 deliverableBound() const override
    {
        // Deflate expands a byte to at most 1032, whatever the stream claims.
        constexpr qint64 kMaxInflateRatio = 1032;
        const qint64 input = qint64(stream.avail_in) + source.remainingBound();
        return qMin(remainingBound(), input * kMaxInflateRatio + kMaxInflateRatio);
    }
    // Bytes after the end of the zlib stream are ignored, as qUncompress does.
    bool finished() const override { return ended && fault == PackageError::None; }
    PackageError failure() const override { return ready ? fault : PackageError::DecompressionFailed; }

private:
    ByteSource& source;
    z_stream stream{};
    qint64 limit;
    qint64 produced = 0;
    bool ready = false;
    bool ended = false;
    PackageError fault = PackageError::None;
};

struct RecordsRead {
    PackageError error = PackageError::None;
    int sound = 0; // records whose checksum matched
};

// Appends every record to `records`; a record is appended once its lengths fit and
// stays there when its bytes or checksum then fail.
RecordsRead readRecords(PayloadReader& in, QList<PackageRecord>& records)
{
    RecordsRead result;
    // A short read is the stream's end unless a layer below failed.
    auto shortRead = [&](qint64 got) {
        result.error = got < 0 ? in.failure() : PackageError::CutShort;
        return result;
    };
    for (;;) {
        unsigned char head[kRecordHeaderSize];
        quint32 checksum = 0;
        qint64 got = in.read(head, kRecordHeaderSize, &checksum);
        if (got == 0)
            break;
        if (got != kRecordHeaderSize)
            return shortRead(got);
        const quint32 length = qFromLittleEndian<quint32>(head);
        const int id = qFromLittleEndian<quint16>(head + 4);
        const int nameLength = head[6];
        if (qint64(nameLength) + length + kChecksumSize > in.remainingBound()) {
            // Past the bytes at hand the package ends inside the record; past an inflated
            // stream's bound the record is too big to take.
            result.error = in.boundIsInput() ? PackageError::CutShort : PackageError::OverLimit;
            return result;
        }
        if (result.sound >= kMaxPackageRecords) {
            result.error = PackageError::TooManyRecords;
            return result;
        }

        unsigned char name[kMaxNameBytes];
        got = in.read(name, nameLength, &checksum);
        if (got != nameLength)
            return shortRead(got);

        records.append(PackageRecord());
        PackageRecord& record = records.last();
        record.id = id;
        record.name = QString::fromLatin1(reinterpret_cast<const char*>(name), nameLength);

        // The length check above bounds it below 2 GiB and within the payload bound. A
        // claim the remaining input can fill is taken whole at once and read in one go; a
        // larger one, which only a lying header makes, grows as its bytes arrive.
        const int dataLength = int(length);
        const bool whole = dataLength <= in.deliverableBound();
        if (whole)
            record.data.reserve(dataLength);
        int done = 0;
        while (done < dataLength) {
            const int step = whole ? dataLength : qMin(dataLength - done, kDataStep);
            record.data.resize(done + step);
            auto* target = reinterpret_cast<unsigned char*>(record.data.data()) + done;
            got = in.read(target, step, &checksum);
            if (got != step) {
                record.data.resize(done + int(qMax<qint64>(got, 0)));
                record.data.squeeze();
                return shortRead(got);
            }
            done += step;
        }
        if (!whole)
            record.data.squeeze();

        unsigned char stored[kChecksumSize];
        got = in.read(stored, kChecksumSize, nullptr);
        if (got != kChecksumSize)
            return shortRead(got);
        if (qFromLittleEndian<quint32>(stored) != checksum) {
            result.error = PackageError::BadRecordChecksum;
            return result;
        }
        ++result.sound;
    }
    if (result.sound == 0)
        result.error = PackageError::NoRecords;
    else if (!in.finished())
        result.error = in.failure() != PackageError::None ? in.failure() : PackageError::CutShort;
    return result;
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

} // namespace

AesCipher::~AesCipher()
{
    reset();
}

bool AesCipher::init(const QByteArray& passphrase, const unsigned char* salt, int iterations)
{
    if (ready || iterations < 1)
        return false;
    const int keyLength =
        EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt, reinterpret_cast<const unsigned char*>(passphrase.constData()),
                       passphrase.size(), iterations, key, iv);
    if (keyLength != int(sizeof key)) {
        reset();
        return false;
    }
    return setUp();
}

bool AesCipher::initWithKey(const QByteArray& newKey, const QByteArray& newIv)
{
    if (ready || newKey.size() != int(sizeof key) || newIv.size() != int(sizeof iv))
        return false;
    std::memcpy(key, newKey.constData(), sizeof key);
    std::memcpy(iv, newIv.constData(), sizeof iv);
    return setUp();
}

bool AesCipher::setUp()
{
    encryptContext = EVP_CIPHER_CTX_new();
    decryptContext = EVP_CIPHER_CTX_new();
    if (!encryptContext || !decryptContext
        || EVP_EncryptInit_ex(encryptContext, EVP_aes_256_cbc(), nullptr, key, iv) != 1
        || EVP_DecryptInit_ex(decryptContext, EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
        reset();
        return false;
    }
    ready = true;
    return true;
}

void AesCipher::reset()
{
    EVP_CIPHER_CTX_free(encryptContext);
    EVP_CIPHER_CTX_free(decryptContext);
    encryptContext = nullptr;
    decryptContext = nullptr;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    ready = false;
}

bool AesCipher::encrypt(const QByteArray& input, QByteArray& output)
{
    if (!ready || input.size() > INT_MAX - 2 * kAesBlock)
        return false;
    if (EVP_EncryptInit_ex(encryptContext, EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return false;
    QByteArray result(input.size() + kAesBlock, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(result.data());
    int updated = 0;
    int finished = 0;
    if (EVP_EncryptUpdate(encryptContext, out, &updated, reinterpret_cast<const unsigned char*>(input.constData()),
                          input.size())
            != 1
        || EVP_EncryptFinal_ex(encryptContext, out + updated, &finished) != 1)
        return false;
    result.resize(updated + finished);
    output = result;
    return true;
}

bool AesCipher::decrypt(const QByteArray& input, QByteArray& output)
{
    if (!ready || input.size() > INT_MAX - 2 * kAesBlock)
        return false;
    if (EVP_DecryptInit_ex(decryptContext, EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return false;
    QByteArray result(input.size() + kAesBlock, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(result.data());
    int updated = 0;
    if (EVP_DecryptUpdate(decryptContext, out, &updated, reinterpret_cast<const unsigned char*>(input.constData()),
                          input.size())
        != 1)
        return false;
    int finished = 0;
    if (EVP_DecryptFinal_ex(decryptContext, out + updated, &finished) != 1)
        finished = 0;
    result.resize(updated + finished);
    output = result;
    return true;
}

bool AesCipher::beginDecryptStream()
{
    return ready && EVP_DecryptInit_ex(decryptContext, EVP_aes_256_cbc(), nullptr, key, iv) == 1;
}

bool AesCipher::decryptStreamChunk(const unsigned char* input, int inputSize, unsigned char* output, int& outputSize)
{
    outputSize = 0;
    return EVP_DecryptUpdate(decryptContext, output, &outputSize, input, inputSize) == 1;
}

void AesCipher::finishDecryptStream(unsigned char* output, int& outputSize)
{
    outputSize = 0;
    if (EVP_DecryptFinal_ex(decryptContext, output, &outputSize) != 1)
        outputSize = 0;
}

bool AesCipher::lastBlockUnpads(const unsigned char* input, qint64 size)
{
    if (!ready || size < kAesBlock || size % kAesBlock != 0)
        return false;
    // In CBC the last block needs only the one before it (or the IV) to decrypt.
    const unsigned char* chainIv = size == kAesBlock ? iv : input + size - 2 * kAesBlock;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return false;
    unsigned char plain[2 * kAesBlock];
    int updated = 0;
    int finished = 0;
    const bool unpads = EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, chainIv) == 1
        && EVP_DecryptUpdate(context, plain, &updated, input + size - kAesBlock, kAesBlock) == 1
        && EVP_DecryptFinal_ex(context, plain + updated, &finished) == 1;
    EVP_CIPHER_CTX_free(context);
    OPENSSL_cleanse(plain, sizeof plain);
    return unpads;
}

const char* packageErrorText(PackageError error)
{
    switch (error) {
    case PackageError::None:
        return "no error";
    case PackageError::NotAPackage:
        return "not a firmware package";
    case PackageError::CutShort:
        return "cut short";
    case PackageError::UnknownLayers:
        return "unknown cipher or compression flag";
    case PackageError::CipherFailed:
        return "cipher failed";
    case PackageError::WrongPassphrase:
        return "wrong passphrase (decryption failed)";
    case PackageError::DecompressionFailed:
        return "decompression failed";
    case PackageError::OverLimit:
        return "over the size limit";
    case PackageError::TooManyRecords:
        return "too many records";
    case PackageError::NoRecords:
        return "no records";
    case PackageError::BadRecordChecksum:
        return "bad record checksum";
    }
    return "unknown error";
}

qint64 packagePayloadBound(qint64 packageSize)
{
    const qint64 size = qBound<qint64>(0, packageSize, kMaxPackagePayloadBytes);
    return qMin(payloadBound(), qMax(kMinPackagePayloadBound, size * kMaxPackageExpansion));
}

bool PackagePayload::countRecords(int& count) const
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qint64 size = bytes.size();
    qint64 offset = 0;
    int found = 0;
    while (offset < size) {
        const qint64 left = size - offset;
        if (left < kRecordOverhead)
            return false;
        const quint32 length = qFromLittleEndian<quint32>(data + offset);
        const int nameLength = data[offset + 6];
        // A record counts only with its checksum, as the parser needs it.
        const qint64 recordSize = qint64(kRecordOverhead) + nameLength + length;
        if (recordSize > left || found >= kMaxPackageRecords)
            return false;
        ++found;
        offset += recordSize;
    }
    count = found;
    return true;
}

bool PackagePayload::parseRecords(QList<PackageRecord>& records) const
{
    MemorySource source(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
    DirectReader reader(source);
    return readRecords(reader, records).error == PackageError::None;
}

bool openFirmwarePackage(const QString& passphrase, const QByteArray& package, QList<PackageRecord>& records,
                         PackageError* error)
{
    auto refuse = [error](PackageError reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (error)
        *error = PackageError::None;
    // A file that is the start of a package is a cut one.
    const int magicBytes = qMin(package.size(), int(sizeof kMagic));
    const bool magic = magicBytes > 0 && std::memcmp(package.constData(), kMagic, size_t(magicBytes)) == 0;
    if (!magic)
        return refuse(PackageError::NotAPackage);
    if (package.size() <= kPackageHeaderSize)
        return refuse(PackageError::CutShort);
    const int cipherFlag = static_cast<unsigned char>(package.at(4));
    const int compressionFlag = static_cast<unsigned char>(package.at(5));
    if (cipherFlag > 1 || compressionFlag > 1)
        return refuse(PackageError::UnknownLayers);

    // Each layer pulls from the one below in chunks, so the body is never copied whole.
    const auto* body = reinterpret_cast<const unsigned char*>(package.constData()) + kPackageHeaderSize;
    const qint64 bodySize = package.size() - kPackageHeaderSize;
    AesCipher cipher;
    std::unique_ptr<ByteSource> source;
    if (cipherFlag == 1) {
        QByteArray secret = passphrase.toUtf8();
        const bool keyed = cipher.init(secret, nullptr, 1);
        wipe(secret);
        if (!keyed)
            return refuse(PackageError::CipherFailed);
        auto decrypting = std::make_unique<DecryptingSource>(cipher, body, bodySize);
        if (!decrypting->start())
            return refuse(PackageError::CipherFailed);
        source = std::move(decrypting);
    } else {
        source = std::make_unique<MemorySource>(body, bodySize);
    }

    std::unique_ptr<PayloadReader> reader;
    if (compressionFlag == 1) {
        auto inflating = std::make_unique<InflateReader>(*source, packagePayloadBound(package.size()));
        if (!inflating->isReady())
            return refuse(PackageError::DecompressionFailed);
        reader = std::move(inflating);
    } else {
        reader = std::make_unique<DirectReader>(*source);
    }

    // The caller may try another passphrase on the same list, so it sees nothing of a failure.
    QList<PackageRecord> found;
    const RecordsRead read = readRecords(*reader, found);
    if (read.error != PackageError::None) {
        // Cipher text that is not whole blocks was cut. When it is whole but nothing sound
        // came out and its end does not unpad, the key is wrong and the rest is noise.
        if (cipherFlag == 1 && bodySize % kAesBlock != 0)
            return refuse(PackageError::CutShort);
        if (cipherFlag == 1 && read.sound == 0 && !PackageBodyDecryptor::lastBlockUnpads(cipher, body, bodySize))
            return refuse(PackageError::WrongPassphrase);
        return refuse(read.error);
    }
    records.append(found);
    return true;
}

bool openFirmwarePackageWithPassphrases(const QStringList& passphrases, const QByteArray& package,
                                        QList<PackageRecord>& records, PackageError* error, int* tried)
{
    PackageError refusal = PackageError::None;
    int attempts = 0;
    bool opened = false;
    // Only the cipher layer reads the passphrase: a package without it, or with a layer the
    // reader does not know, fails the same way each time, a zlib bomb included.
    const bool keyed = packageCipherFlag(package) == 1 && packageCompressionFlag(package) >= 0;
    for (const QString& passphrase : passphrases) {
        PackageError reason = PackageError::None;
        ++attempts;
        if (openFirmwarePackage(passphrase, package, records, &reason)) {
            refusal = PackageError::None;
            opened = true;
            break;
        }
        // Damage found behind a passphrase that decrypts says more than a passphrase that does not.
        if (refusal == PackageError::None || reason != PackageError::WrongPassphrase)
            refusal = reason;
        if (!keyed)
            break;
    }
    if (error)
        *error = refusal;
    if (tried)
        *tried = attempts;
    return opened;
}

bool buildFirmwarePackage(const QString& passphrase, const QList<PackageRecord>& records, QByteArray& output,
                          int cipherFlag, int compressionFlag)
{
    if ((cipherFlag != 0 && cipherFlag != 1) || (compressionFlag != 0 && compressionFlag != 1))
        return false;
    // Refuse what the reader would refuse: no records, or more than it takes.
    if (records.isEmpty() || records.size() > kMaxPackageRecords)
        return false;
    qint64 streamSize = 0;
    for (const PackageRecord& record : records) {
        const int nameLength = record.name.toUtf8().size();
        if (record.id < 0 || record.id > 0xFFFF || nameLength > kMaxNameBytes)
            return false;
        streamSize += kRecordOverhead + nameLength + record.data.size();
    }
    if (streamSize > payloadBound())
        return false;

    QByteArray body;
    body.reserve(int(streamSize));
    for (const PackageRecord& record : records)
        appendPackageRecord(body, record);

    if (compressionFlag == 1) {
        QByteArray compressed;
        compressPayload(body, compressed);
        if (compressed.isEmpty())
            return false;
        body.swap(compressed);
    }
    if (cipherFlag == 1) {
        AesCipher cipher;
        QByteArray secret = passphrase.toUtf8();
        const bool keyed = cipher.init(secret, nullptr, 1);
        wipe(secret);
        QByteArray encrypted;
        if (!keyed || !cipher.encrypt(body, encrypted))
            return false;
        body.swap(encrypted);
    }
    if (body.size() > INT_MAX - kPackageHeaderSize)
        return false;

    QByteArray package;
    package.reserve(kPackageHeaderSize + body.size());
    package.append(kMagic, sizeof kMagic);
    package.append(char(cipherFlag));
    package.append(char(compressionFlag));
    package.append(body);
    output = package;
    return true;
}

void compressPayload(const QByteArray& input, QByteArray& output)
{
    // compress2 is what qCompress runs; calling it here saves the prefix and a copy.
    const uLong bound = compressBound(uLong(input.size()));
    if (bound > uLong(INT_MAX)) {
        output.clear();
        return;
    }
    QByteArray result(int(bound), Qt::Uninitialized);
    uLongf length = bound;
    if (compress2(reinterpret_cast<Bytef*>(result.data()), &length,
                  reinterpret_cast<const Bytef*>(input.constData()), uLong(input.size()), Z_DEFAULT_COMPRESSION)
        != Z_OK) {
        output.clear();
        return;
    }
    result.resize(int(length));
    output = result;
}

bool uncompressPayload(const QByteArray& input, QByteArray& output)
{
    MemorySource source(reinterpret_cast<const unsigned char*>(input.constData()), input.size());
    const qint64 limit = payloadBound();
    InflateReader reader(source, limit);
    if (!reader.isReady())
        return false;
    QByteArray result;
    for (;;) {
        const qint64 have = result.size();
        // Grows with what arrives; never past one byte beyond the limit.
        const qint64 step = qMin(qMax<qint64>(qMax<qint64>(have, input.size()), 64 * 1024), limit + 1 - have);
        result.resize(int(have + step));
        const qint64 got = reader.read(reinterpret_cast<unsigned char*>(result.data()) + have, step, nullptr);
        if (got < 0)
            return false;
        result.resize(int(have + got));
        if (got < step)
            break;
    }
    if (!reader.finished())
        return false;
    result.squeeze();
    output = result;
    return true;
}

quint32 updatePackageChecksum(quint32 checksum, const char* bytes, qint64 size)
{
    if (!bytes || size <= 0)
        return checksum;
    return addToChecksum(checksum, reinterpret_cast<const unsigned char*>(bytes), size);
}

void appendPackageRecord(QByteArray& stream, const PackageRecord& record)
{
    const QByteArray name = record.name.toUtf8();
    if (record.id < 0 || record.id > 0xFFFF || name.size() > kMaxNameBytes)
        return;
    const qint64 recordSize = qint64(kRecordOverhead) + name.size() + record.data.size();
    if (stream.size() + recordSize > INT_MAX)
        return;

    const int start = stream.size();
    stream.reserve(int(start + recordSize));
    unsigned char head[kRecordHeaderSize];
    qToLittleEndian<quint32>(quint32(record.data.size()), head);
    qToLittleEndian<quint16>(quint16(record.id), head + 4);
    head[6] = static_cast<unsigned char>(name.size());
    stream.append(reinterpret_cast<const char*>(head), kRecordHeaderSize);
    stream.append(name);
    stream.append(record.data);
    const quint32 checksum =
        addToChecksum(0, reinterpret_cast<const unsigned char*>(stream.constData()) + start, stream.size() - start);
    unsigned char tail[kChecksumSize];
    qToLittleEndian<quint32>(checksum, tail);
    stream.append(reinterpret_cast<const char*>(tail), kChecksumSize);
}

static int packageFlag(const QByteArray& package, int offset)
{
    if (package.size() <= kPackageHeaderSize)
        return -1;
    const int flag = static_cast<unsigned char>(package.at(offset));
    return flag <= 1 ? flag : -1;
}

int packageCipherFlag(const QByteArray& package)
{
    return packageFlag(package, 4);
}

int packageCompressionFlag(const QByteArray& package)
{
    return packageFlag(package, 5);
}

namespace packagetesting {
void setPayloadLimit(qint64 bytes)
{
    payloadLimit.store(bytes > 0 && bytes < kMaxPackagePayloadBytes ? bytes : kMaxPackagePayloadBytes,
                       std::memory_order_relaxed);
}

void setWideChecksum(bool enabled)
{
    wideChecksum.store(enabled, std::memory_order_relaxed);
}
} // namespace packagetesting
