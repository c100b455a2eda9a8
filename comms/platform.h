#pragma once

// Whether the host runs Windows 8 or 8.1, where one receiver model must be restarted
// with a reconnect notice. Never true on this platform unless a test says so.
bool isWindows8Family();
void setWindows8FamilyForTesting(bool value);
