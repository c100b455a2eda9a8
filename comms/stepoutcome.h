#pragma once

#include <QString>

// What one step of an upgrade came to: its routine's result (0: done) and, when it
// failed, why. A routine says what of its own went wrong ("piece at 0x000474 refused
// (status 0x01)"); each caller that adds a step of its own puts that step's name in
// front, so the batch's line reads from the component down to the cause.
struct StepOutcome {
    int code = 0;
    QString cause;

    static StepOutcome done() { return StepOutcome(); }
    // A failure always has a non-zero result, whatever its routine returned.
    static StepOutcome failed(const QString& cause, int code = 1) { return StepOutcome{code == 0 ? 1 : code, cause}; }

    bool ok() const { return code == 0; }
    // "<step>: <cause>"; a success stays as it is.
    StepOutcome within(const QString& step) const
    {
        if (ok())
            return *this;
        const QString why = cause.isEmpty() ? QStringLiteral("failed (result %1)").arg(code) : cause;
        return StepOutcome{code, step + QStringLiteral(": ") + why};
    }
};
