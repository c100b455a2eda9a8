/*
 * Turns XML into a stream of events, fed one character at a time through Deserialize. The current
 * state picks a step function, which may grow the shared token buffer, switch state and report an
 * event. A finished token stays readable until the next call, because clearing it is deferred. A
 * copy of the last opened tag's name lets a self-closing tag report its end, and entities gather
 * in a buffer of their own before joining the token.
 */
#include "xmlparser.h"

#include "librarylog.h"

#include <cstring>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isQuote(char c)
{
    return c == '"' || c == '\'';
}

} // namespace

XmlParser::XmlParser(int logFlag_)
{
    Reset(logFlag_);
}

// Drops any half-read document and starts again outside a tag; the constructor relies on it for
// its setup.
void XmlParser::Reset(int logFlag_)
{
    state = Outside;
    clearToken();
    entityLength = 0;
    entity[0] = '\0';
    depth = 0;
    logFlag = logFlag_;
    clearPending = false;
    elementLength = 0;
    element[0] = '\0';
}

const char* XmlParser::Token() const
{
    return token;
}

uint32_t XmlParser::TokenLength() const
{
    return tokenLength;
}

void XmlParser::clearToken()
{
    tokenLength = 0;
    token[0] = '\0';
}

// One slot is kept for the NUL, so a token holds at most 511 bytes. A byte that doesn't fit is
// dropped and the state stays as it was, so parsing can go on with a truncated token.
bool XmlParser::AppendDataByte(char c)
{
    if (tokenLength + 1 >= kTokenCapacity) {
        LibraryLog(logFlag, "XmlParser::AppendDataByte: internal buffer is full\n");
        return false;
    }
    token[tokenLength++] = c;
    token[tokenLength] = '\0';
    return true;
}

int XmlParser::complete(int event)
{
    clearPending = true;
    return event;
}

int XmlParser::Deserialize(char c)
{
    // Clearing must come before the step: in "<a>hi<b>" the '<' reports "hi", and the 'b' that
    // follows has to land in an empty token.
    if (clearPending) {
        clearPending = false;
        clearToken();
    }
    return step(c);
}

int XmlParser::step(char c)
{
    switch (state) {
    case Outside: return stepOutside(c);
    case TagName: return stepTagName(c);
    case Content: return stepContent(c);
    case InTag: return stepInTag(c);
    case AttributeName: return stepAttributeName(c);
    case BeforeValue: return stepBeforeValue(c);
    case AttributeValue: return stepAttributeValue(c);
    case Declaration: return stepDeclaration(c);
    case EndTag: return stepEndTag(c);
    case Comment: return stepComment(c);
    case Entity: return stepEntity(c);
    }
    return XmlError;
}

int XmlParser::appendToken(char c)
{
    return AppendDataByte(c) ? XmlNothing : XmlError;
}

void XmlParser::rememberElement()
{
    // Both buffers share one capacity, so the name and its NUL fit.
    std::memcpy(element, token, tokenLength + 1);
    elementLength = tokenLength;
}

int XmlParser::stepOutside(char c)
{
    if (c == '<') {
        clearToken();
        state = TagName;
    }
    return XmlNothing;
}

int XmlParser::stepTagName(char c)
{
    if (isBlank(c)) {
        state = InTag;
        if (tokenLength == 0)
            return XmlNothing;
        rememberElement();
        return complete(XmlStartTag);
    }
    if (c == '!') {
        depth = 0;
        state = Comment;
        return XmlNothing;
    }
    // With no name yet this is "</a>", and the name is still to come. After a name, as in "<br/>",
    // '/' reports the start and '>' the end.
    if (c == '/') {
        state = EndTag;
        if (tokenLength == 0)
            return XmlNothing;
        // The name stays in the token: the end that follows reports it too.
        rememberElement();
        return XmlStartTag;
    }
    if (c == '>') {
        state = Content;
        rememberElement();
        return complete(XmlStartTag);
    }
    if (c == '?') {
        state = Declaration;
        return XmlNothing;
    }
    return appendToken(c);
}

// Blanks count as text here, so a line break between two tags is reported as XmlText; only an
// empty run is silent.
int XmlParser::stepContent(char c)
{
    if (c == '<') {
        state = TagName;
        if (tokenLength == 0)
            return XmlNothing;
        return complete(XmlText);
    }
    if (c == '&') {
        entityLength = 0;
        entity[0] = '\0';
        state = Entity;
        return XmlNothing;
    }
    return appendToken(c);
}

int XmlParser::stepInTag(char c)
{
    if (isBlank(c))
        return XmlNothing;
    if (c == '/') {
        // A self-closing tag after its attributes ends the element it opened.
        std::memcpy(token, element, elementLength + 1);
        tokenLength = elementLength;
        state = EndTag;
        return XmlNothing;
    }
    if (c == '>') {
        clearToken();
        state = Content;
        return XmlNothing;
    }
    clearToken();
    state = AttributeName;
    return appendToken(c);
}

int XmlParser::stepAttributeName(char c)
{
    if (c == '=') {
        state = BeforeValue;
        return complete(XmlAttributeName);
    }
    if (isBlank(c))
        return XmlNothing;
    return appendToken(c);
}

int XmlParser::stepBeforeValue(char c)
{
    if (isQuote(c)) {
        clearToken();
        state = AttributeValue;
        return XmlNothing;
    }
    if (isBlank(c))
        return XmlNothing;
    LibraryLog(logFlag,
               "XmlParser::Deserialize: unexpected character while reading attribute value\n");
    return XmlError;
}

// An empty value yields no event, so the caller sees the attribute's name with no value after it.
// Entities aren't expanded here; '&' is kept as it is.
int XmlParser::stepAttributeValue(char c)
{
    if (isQuote(c)) {
        state = InTag;
        if (tokenLength == 0)
            return XmlNothing;
        return complete(XmlAttributeValue);
    }
    return appendToken(c);
}

int XmlParser::stepDeclaration(char c)
{
    if (c == '>')
        state = Outside;
    return XmlNothing;
}

// Leaves for Outside, not Content, so text between an end tag and the next '<' is skipped.
int XmlParser::stepEndTag(char c)
{
    if (c == '>') {
        state = Outside;
        return complete(XmlEndTag);
    }
    return appendToken(c);
}

// Brackets inside a comment nest: it ends at the '>' that matches its own '<'.
int XmlParser::stepComment(char c)
{
    // The comment's own '<' was consumed before this state, so depth counts inner ones only:
    // "<!a<b>c>" ends at the last '>'.
    if (c == '<') {
        ++depth;
    } else if (c == '>') {
        if (depth == 0)
            state = Outside;
        else
            --depth;
    }
    return XmlNothing;
}

int XmlParser::stepEntity(char c)
{
    if (c == ';') {
        // The state changes before decoding, so content resumes even after an unknown entity.
        state = Content;
        return decodeEntity();
    }
    if (entityLength + 1 >= kEntityCapacity) {
        LibraryLog(logFlag, "XmlParser::Deserialize: escaped character is too long\n");
        return XmlError;
    }
    entity[entityLength++] = c;
    entity[entityLength] = '\0';
    return XmlNothing;
}

int XmlParser::decodeEntity()
{
    int code = -1;
    // Decimal only: "#65" gives 'A', while "#256" and "#x41" are rejected. Stopping above 255 also
    // keeps the sum from overflowing.
    if (entityLength >= 2 && entity[0] == '#') {
        code = 0;
        for (uint32_t i = 1; i < entityLength && code >= 0; ++i) {
            const char d = entity[i];
            if (d < '0' || d > '9')
                code = -1;
            else if ((code = code * 10 + (d - '0')) > 255)
                code = -1;  // a token holds bytes
        }
    } else if (std::strcmp(entity, "amp") == 0) {
        code = '&';
    } else if (std::strcmp(entity, "gt") == 0) {
        code = '>';
    } else if (std::strcmp(entity, "lt") == 0) {
        code = '<';
    }
    if (code < 0) {
        LibraryLog(logFlag, "XmlParser::Deserialize: unknown escaped character %s\n", entity);
        return XmlError;
    }
    return AppendDataByte(static_cast<char>(code)) ? XmlNothing : XmlError;
}
