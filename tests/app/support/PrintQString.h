#pragma once

#include <QString>
#include <ostream>

// Lets GoogleTest show QString values in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* stream) {
    *stream << '"' << text.toStdString() << '"';
}
