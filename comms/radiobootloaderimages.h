#pragma once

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

// True while the built-in images are the generated stand-ins.
constexpr bool radioBootloaderImagesArePlaceholders = true;
