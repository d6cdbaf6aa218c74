#include "VuvoVuvad/config/QtResourceBundle.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace vuvo {
namespace {

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

std::optional<std::string> QtResourceBundle::resource(std::string_view name,
                                                      std::string_view extension) const {
    QString path = QStringLiteral(":/") + fromUtf8(name);
    if (!extension.empty()) {
        path += u'.' + fromUtf8(extension);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return bytes.toStdString();
}

} // namespace vuvo
