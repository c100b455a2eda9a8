#pragma once

// The length of the last video processor image written, without its trailing blank
// blocks (organisation "Vantrel", application "PyloManager", group "Settings").
void saveFpgaFirmwareSize(int size);
// Sets `size` only when a value was stored.
void loadFpgaFirmwareSize(int& size);
