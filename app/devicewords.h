#pragma once

#include <QString>

// The two words that fill "%1" in titles ("Device") and in message bodies
// ("Vantrel device"). Built before main() runs and never changed.
extern const QString deviceNameText;
extern const QString deviceTitleText;
