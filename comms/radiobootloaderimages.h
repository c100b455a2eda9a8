#pragma once

#include <QByteArray>

// The radio bootloaders the worker writes over an old radio bootloader before an
// application download: Intel HEX text, read-only; a download works on a copy.
//
// PLACEHOLDERS: these are generated stand-ins of the right shape (record layout,
// addresses, sizes) filled with a marker pattern, not working bootloaders. Replace
// them with the images that ship with the radio firmware before a release.

// For receivers (side 2).
extern const char* const radioBootloaderImageRx;
extern const int radioBootloaderImageRxLength;
// For every other side.
extern const char* const radioBootloaderImageTx;
extern const int radioBootloaderImageTxLength;

// True while the built-in images are the generated stand-ins. A stand-in written to a
// module would leave it without a working bootloader, so it is never written.
constexpr bool radioBootloaderImagesArePlaceholders = true;

// The bootloader the refresh writes to a module on a receiver (or on any other side):
// empty while this build has no real image to write.
QByteArray radioBootloaderImageFor(bool receiver);

// For tests of the refresh itself: while one of these lives, the refresh writes the
// given Intel HEX texts instead of the built-in images. The product never makes one.
class RadioBootloaderImagesForTest
{
public:
    RadioBootloaderImagesForTest(const QByteArray& rx, const QByteArray& tx);
    ~RadioBootloaderImagesForTest();
    RadioBootloaderImagesForTest(const RadioBootloaderImagesForTest&) = delete;
    RadioBootloaderImagesForTest& operator=(const RadioBootloaderImagesForTest&) = delete;
};
