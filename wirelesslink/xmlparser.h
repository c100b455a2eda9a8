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
    static constexpr uint32_t kEntityCapacity = 16;

    explicit XmlParser(int logFlag = 0);
    void Reset(int logFlag);

    int Deserialize(char c);
    // The completed token, NUL-terminated; valid until the next character.
    const char* Token() const;
    uint32_t TokenLength() const;

private:
    enum State {
        Outside = 0,
        TagName = 1,
        Content = 2,
        InTag = 3,
        AttributeName = 4,
        BeforeValue = 5,
        AttributeValue = 6,
        Declaration = 7,
        EndTag = 8,
        Comment = 9,
        Entity = 10,
    };

    // One character in the current state; each state has its own step.
    int step(char c);
    int stepOutside(char c);
    int stepTagName(char c);
    int stepContent(char c);
    int stepInTag(char c);
    int stepAttributeName(char c);
    int stepBeforeValue(char c);
    int stepAttributeValue(char c);
    int stepDeclaration(char c);
    int stepEndTag(char c);
    int stepComment(char c);
    int stepEntity(char c);
    bool AppendDataByte(char c);
    // XmlNothing, or XmlError when the token is full.
    int appendToken(char c);
    // The token is the open tag's name.
    void rememberElement();
    void clearToken();
    // The token is complete: report it now, start afresh with the next character.
    int complete(int event);
    int decodeEntity();

    int state = Outside;
    char token[kTokenCapacity] = {};
    uint32_t tokenLength = 0;
    char entity[kEntityCapacity] = {};
    uint32_t entityLength = 0;
    int depth = 0;
    int logFlag = 0;
    bool clearPending = false;
    // The open tag's name, so that a self-closing tag reports it again as its end.
    char element[kTokenCapacity] = {};
    uint32_t elementLength = 0;
};
