#pragma once

// What the preset list's edits decide from the image alone: where the next data block
// goes and how many more presets fit. The caller holds the image's lock.

#include "presetflash.h"

// One past the highest data block in use, never below the image's next free address:
// after a move the last preset in the list need not hold the highest block.
quint32 presetBlocksEnd(const PresetFlashImage& image);

// How many presets of the image's LUT size can still be added: within `limit` presets
// in all, and with every block below the entry table. Never below 0.
int presetFreeRoom(const PresetFlashImage& image, int limit);

// Whether `length` bytes more from the image's next free address stay below the entry table.
bool presetDataFits(const PresetFlashImage& image, quint32 length);

// The list position of the preset held at slot index `slot` that has an entry, or -1.
int presetAtSlot(const PresetFlashImage& image, int slot);

// Adds a preset whose entry has its dataLength: its data goes past the highest block
// in use and it takes the next slot.
void appendPreset(PresetFlashImage& image, Preset3DLUTStruct& preset, PresetFlashEntry& entry);

// Removes the preset held at slot index `slot`; each later preset takes over the data
// place of the one before it. Returns the removed preset's type text, or an empty one
// when no preset had that slot.
QString removePresetAtSlot(PresetFlashImage& image, int slot);

// Swaps the presets at list positions `row` and `other` with their slot indexes; the
// data stays where it is.
void swapPresets(PresetFlashImage& image, int row, int other);
