#include "VuvoVuvad/collection/HistoryEstimate.h"

#include <QChar>
#include <algorithm>
#include <array>
#include <cmath>

namespace vuvo::HistoryEstimate {

namespace {

using std::chrono::seconds;

// The cursor inside the span: one above its top means nothing read yet, its bottom everything.
std::int64_t clamped(const MessageRowRange::Range& span, std::int64_t cursor) {
    return std::clamp(cursor, span.lowest, span.highest + 1);
}

// Whole multiples of `unit` nearest to `value`, halves rounded up.
std::int64_t nearest(std::int64_t value, std::int64_t unit) {
    return (value + unit / 2) / unit;
}

// Languages whose typography puts a space between a number and the percent sign.
bool spacesPercent(const QLocale& locale) {
    static constexpr std::array spaced{
        QLocale::French,          QLocale::German,           QLocale::Spanish, QLocale::Swedish,
        QLocale::NorwegianBokmal, QLocale::NorwegianNynorsk, QLocale::Danish,  QLocale::Finnish,
        QLocale::Czech,           QLocale::Slovak,           QLocale::Polish,  QLocale::Russian,
        QLocale::Ukrainian,
    };
    return std::find(spaced.begin(), spaced.end(), locale.language()) != spaced.end();
}

} // namespace

double fraction(const MessageRowRange::Range& span, std::int64_t cursor) {
    const double total = static_cast<double>(span.highest + 1 - span.lowest);
    if (total <= 0) {
        return 0;
    }
    const double read = static_cast<double>(span.highest + 1 - clamped(span, cursor));
    return std::clamp(read / total, 0.0, 1.0);
}

std::optional<seconds> remaining(const Input& input) {
    if (!input.walking || input.samples.empty()) {
        return std::nullopt;
    }
    const Sample& newest = input.samples.back();
    if (input.now - newest.at > stallAfter) {
        return std::nullopt;
    }
    // The pace runs from the newest sample at or before the start of the window (the oldest when
    // none is that old) to the newest one.
    const Clock::Duration windowStart = input.now - window;
    const Sample* anchor = &input.samples.front();
    for (const Sample& sample : input.samples) {
        if (sample.at <= windowStart) {
            anchor = &sample;
        }
    }
    const auto elapsed = std::chrono::duration<double>(newest.at - anchor->at).count();
    const auto moved = static_cast<double>(clamped(input.span, anchor->cursor) -
                                           clamped(input.span, newest.cursor));
    if (elapsed <= 0 || moved <= 0) {
        return std::nullopt;
    }
    const auto left = static_cast<double>(clamped(input.span, input.cursor) - input.span.lowest);
    return seconds(static_cast<std::int64_t>(std::llround(left * elapsed / moved)));
}

QString percentText(double fraction, const QLocale& locale) {
    const int percent = std::clamp(static_cast<int>(std::floor(fraction * 100)), 0, 99);
    const QString separator = spacesPercent(locale) ? QString(QChar(0x00A0)) : QString();
    return locale.toString(percent) + separator + locale.percent();
}

QString durationText(seconds remaining, const QLocale& locale) {
    const std::int64_t left = remaining.count();
    const auto about = [&locale](std::int64_t value, const char* unit) {
        return QStringLiteral("about %1 %2").arg(locale.toString(value), QLatin1StringView(unit));
    };
    if (left < 60) {
        return QStringLiteral("less than a minute");
    }
    // Minutes exactly up to ten, then by fives below the hour.
    if (const std::int64_t minutes = nearest(left, 60); minutes < 10) {
        return about(minutes, "min");
    }
    if (const std::int64_t fives = nearest(left, 300) * 5; fives < 60) {
        return about(fives, "min");
    }
    // Then by ten minutes below two hours, so that an hour and a half does not read as two.
    if (const std::int64_t tens = nearest(left, 600) * 10; tens < 120) {
        const std::int64_t minutes = tens % 60;
        if (minutes == 0) {
            return about(tens / 60, "h");
        }
        return QStringLiteral("about %1 h %2 min")
            .arg(locale.toString(tens / 60), locale.toString(minutes));
    }
    if (const std::int64_t hours = nearest(left, 3600); hours < 48) {
        return about(hours, "h");
    }
    return about(nearest(left, 86400), "days");
}

QString sentence(double fraction, std::optional<seconds> remaining, const QLocale& locale) {
    QString text = QStringLiteral("Reading your message history: ") + percentText(fraction, locale);
    if (remaining) {
        text +=
            QStringLiteral(" \u2014 ") + durationText(*remaining, locale) + QStringLiteral(" left");
    }
    return text;
}

HistoryProgress estimate(const Input& input, const QLocale& locale) {
    HistoryProgress progress;
    progress.fraction = fraction(input.span, input.cursor);
    progress.remaining = remaining(input);
    progress.text = sentence(progress.fraction, progress.remaining, locale);
    return progress;
}

void record(std::vector<Sample>& samples, Sample sample) {
    if (!samples.empty() && sample.cursor > samples.back().cursor) {
        samples.clear();
    }
    samples.push_back(sample);
    // One sample at or before the window's start stays, as the far end of the pace.
    const Clock::Duration windowStart = sample.at - window;
    const auto firstNeeded = std::find_if(samples.begin(), samples.end(),
                                          [&](const Sample& s) { return s.at > windowStart; });
    if (firstNeeded - samples.begin() > 1) {
        samples.erase(samples.begin(), firstNeeded - 1);
    }
}

} // namespace vuvo::HistoryEstimate
