#pragma once

#include <cstdint>

// A small character-driven XML tokenizer for trace definitions and configuration
// sections; Deserialize reports one event per character.
class XmlParser
{
public:
    enum EventCode {
        XmlNothing = 0,
        XmlError = 1,
        XmlStartTag = 2,
        XmlEndTag = 3,
        XmlText = 4,
        XmlAttributeName = 5,
        XmlAttributeValue = 6,
    };
    static constexpr uint32_t kTokenCapacity = 512;

    explicit XmlParser(int logFlag = 0);
    void Reset(int logFlag);

    int Deserialize(char c);
    // The completed token, NUL-terminated; valid until the next character.
    const char* Token() const;
    uint32_t TokenLength() const;
};
