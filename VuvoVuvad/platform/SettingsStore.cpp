#include "VuvoVuvad/platform/SettingsStore.h"

#include "VuvoVuvad/platform/SettingsWriter.h"
#include "core/support/ISO8601.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <cstdio>
#include <limits>

namespace vuvo {

namespace {

QString toQString(const std::string& text) {
    return QString::fromStdString(text);
}

// "2024-03-01T12:00:00.123456Z": whole seconds floored toward the past, then the microseconds.
QString formatDate(tern::Date date) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
    const auto micros = (date - seconds).count();
    std::string text = tern::ISO8601::format(seconds);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    text.insert(text.size() - 1, fraction);
    return QString::fromStdString(text);
}

// Our own form, with one to six fractional digits, or whole seconds in any form ISO8601 reads.
std::optional<tern::Date> parseDate(const QString& text) {
    const std::string utf8 = text.toStdString();
    const auto dot = utf8.find('.');
    if (dot == std::string::npos) {
        return tern::ISO8601::parse(utf8);
    }
    if (utf8.size() < dot + 3 || utf8.back() != 'Z') {
        return std::nullopt;
    }
    const std::size_t digits = utf8.size() - dot - 2;
    if (digits > 6) {
        return std::nullopt;
    }
    long long micros = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const char c = i < digits ? utf8[dot + 1 + i] : '0';
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        micros = micros * 10 + (c - '0');
    }
    const auto seconds = tern::ISO8601::parse(utf8.substr(0, dot) + "Z");
    if (!seconds) {
        return std::nullopt;
    }
    return *seconds + std::chrono::microseconds(micros);
}

bool isSignedIntegral(int typeId) {
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Char:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// The organisation as an Internet domain and the application name: "com.example.Agent" →
// ("example.com", "Agent"). On the platforms whose native format is the system's preferences
// this is what names the bundle's own domain, "com.example.Agent".
std::pair<QString, QString> settingsNames(const QString& applicationIdentifier) {
    const qsizetype lastDot = applicationIdentifier.lastIndexOf(QLatin1Char('.'));
    if (lastDot <= 0 || lastDot == applicationIdentifier.size() - 1) {
        return {applicationIdentifier, applicationIdentifier};
    }
    QStringList domain = applicationIdentifier.left(lastDot).split(QLatin1Char('.'));
    std::reverse(domain.begin(), domain.end());
    return {domain.join(QLatin1Char('.')), applicationIdentifier.mid(lastDot + 1)};
}

} // namespace

std::unique_ptr<SettingsStore> SettingsStore::openStandard(const QString& applicationIdentifier) {
    const auto names = settingsNames(applicationIdentifier);
    // Copied out of the pair: not every compiler captures structured bindings yet.
    const QString organisation = names.first;
    const QString application = names.second;
    return std::unique_ptr<SettingsStore>(new SettingsStore(Factory([organisation, application] {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           organisation, application);
    })));
}

SettingsStore::SettingsStore(const QString& filePath)
    : SettingsStore(Factory(
          [filePath] { return std::make_unique<QSettings>(filePath, QSettings::IniFormat); })) {}

SettingsStore::SettingsStore(Factory factory) {
    const std::unique_ptr<QSettings> file = factory();
    m_fileName = file->fileName();
    const QStringList keys = file->allKeys();
    for (const QString& key : keys) {
        m_values.emplace(key, file->value(key));
    }
    m_writer = std::make_unique<SettingsWriter>(std::move(factory), m_values);
}

SettingsStore::~SettingsStore() {
    try {
        flush();
    } catch (const std::exception&) {
        // Whoever needed these writes on disk has awaited them and heard of the failure.
    }
}

QString SettingsStore::fileName() const {
    return m_fileName;
}

QVariant SettingsStore::value(const std::string& key) const {
    catchUp();
    const auto found = m_values.find(toQString(key));
    return found == m_values.end() ? QVariant() : found->second;
}

std::optional<std::int64_t> SettingsStore::integer(const std::string& key) const {
    const QVariant stored = value(key);
    const int type = stored.typeId();
    bool ok = false;
    std::int64_t result = 0;
    if (type == QMetaType::QString) {
        result = stored.toString().toLongLong(&ok);
    } else if (isSignedIntegral(type)) {
        result = stored.toLongLong(&ok);
    } else if (type == QMetaType::ULongLong) {
        const qulonglong unsignedValue = stored.toULongLong(&ok);
        ok = ok && unsignedValue <= static_cast<qulonglong>(std::numeric_limits<qint64>::max());
        result = static_cast<std::int64_t>(unsignedValue);
    }
    return ok ? std::optional<std::int64_t>(result) : std::nullopt;
}

std::optional<bool> SettingsStore::boolean(const std::string& key) const {
    const QVariant stored = value(key);
    if (stored.typeId() == QMetaType::Bool) {
        return stored.toBool();
    }
    if (stored.typeId() == QMetaType::QString) {
        const QString text = stored.toString();
        if (text.compare(u"true", Qt::CaseInsensitive) == 0) {
            return true;
        }
        if (text.compare(u"false", Qt::CaseInsensitive) == 0) {
            return false;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SettingsStore::string(const std::string& key) const {
    const QVariant stored = value(key);
    const int type = stored.typeId();
    // Integers and booleans still held in their own type read as the text they will be after a
    // restart.
    if (type == QMetaType::QString || type == QMetaType::Bool || type == QMetaType::ULongLong ||
        isSignedIntegral(type)) {
        return stored.toString().toStdString();
    }
    return std::nullopt;
}

std::optional<tern::Date> SettingsStore::date(const std::string& key) const {
    const QVariant stored = value(key);
    if (stored.typeId() == QMetaType::QString) {
        return parseDate(stored.toString());
    }
    if (stored.typeId() == QMetaType::QDateTime) {
        const QDateTime dateTime = stored.toDateTime();
        if (!dateTime.isValid()) {
            return std::nullopt;
        }
        return tern::Date{std::chrono::milliseconds(dateTime.toMSecsSinceEpoch())};
    }
    return std::nullopt;
}

std::optional<tern::Bytes> SettingsStore::data(const std::string& key) const {
    const QVariant stored = value(key);
    if (stored.typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    const QByteArray bytes = stored.toByteArray();
    return tern::Bytes(bytes.begin(), bytes.end());
}

void SettingsStore::setInteger(const std::string& key, std::int64_t value) {
    write(key, QVariant::fromValue(static_cast<qlonglong>(value)));
}

void SettingsStore::setBoolean(const std::string& key, bool value) {
    write(key, QVariant(value));
}

void SettingsStore::setString(const std::string& key, const std::string& value) {
    write(key, QVariant(toQString(value)));
}

void SettingsStore::setDate(const std::string& key, tern::Date value) {
    write(key, QVariant(formatDate(value)));
}

void SettingsStore::setData(const std::string& key, const tern::Bytes& value) {
    write(key, QVariant(QByteArray(reinterpret_cast<const char*>(value.data()),
                                   static_cast<qsizetype>(value.size()))));
}

void SettingsStore::remove(const std::string& key) {
    write(key, std::nullopt);
}

bool SettingsStore::contains(const std::string& key) const {
    catchUp();
    return m_values.contains(toQString(key));
}

void SettingsStore::write(const std::string& key, std::optional<QVariant> value) {
    catchUp();
    const QString name = toQString(key);
    SettingsWriter::apply(m_values, name, value);
    m_lastWrite = m_writer->enqueue(name, std::move(value));
}

void SettingsStore::catchUp() const {
    if (auto values = m_writer->valuesAfterFailure(m_failuresSeen)) {
        m_values = std::move(*values);
    }
}

QCoro::Task<void> SettingsStore::durable(Mark since) {
    return m_writer->durable(m_lastWrite, since);
}

void SettingsStore::flush(Mark since) {
    m_writer->wait(m_lastWrite, since);
}

} // namespace vuvo
