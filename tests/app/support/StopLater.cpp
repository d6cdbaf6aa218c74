#include "tests/app/support/StopLater.h"

#include <QObject>
#include <utility>

namespace vuvo::testing {

StopLater::StopLater(std::stop_source source, std::chrono::milliseconds delay,
                     bool fromAnotherThread) {
    if (fromAnotherThread) {
        m_other = std::jthread([source, delay]() mutable {
            std::this_thread::sleep_for(delay);
            source.request_stop();
        });
        return;
    }
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [source]() mutable { source.request_stop(); });
    m_timer.start(delay);
}

} // namespace vuvo::testing
