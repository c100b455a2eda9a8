#include "consolecommand.h"

ConsoleCommand parseConsoleCommand(const QString& text)
{
    ConsoleCommand command;
    command.line = text;
    return command;
}

bool consoleKeywordOnRadioLink(ConsoleKeyword)
{
    return false;
}

QString consoleParseResultText(ConsoleParseResult)
{
    return QString();
}
