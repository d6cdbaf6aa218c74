#pragma once

#include <QObject>

namespace vuvo {

// Whether the desktop asks applications to keep motion down; Platform::makeReduceMotion() builds
// the one that follows this system's setting. Where the system has no such setting it is off.
class ReduceMotion : public QObject {
    Q_OBJECT

public:
    ~ReduceMotion() override = default;

    virtual bool isOn() const = 0;

Q_SIGNALS:
    // Sent only when the answer of isOn() changes.
    void changed(bool on);

protected:
    explicit ReduceMotion(QObject* parent = nullptr)
        : QObject(parent) {}
};

} // namespace vuvo
